// Framework start-up: the debug switches, paths, hardware model, timer layer
// and the command table that "-help" lists. Run once per process, through
// System.Initialize.
#pragma once

#include <cstdint>

// The framework's debug flags; all 0 until _init sets them from the switches.
struct zolt_debug_flags {
  int32_t protocolo, curl, json, audio, gqi;
  // one per row of the command table
  int32_t fs, zolts4_comm, fs_open, fs_find, tcpip, usb, aux, aux_inputs, aux_outputs, aux_rfid,
      serial, barcode, keyboard_usb, network, network2, network_tx, network_rx, network_poll;
};
extern zolt_debug_flags g_debug_flags;

// A row of the command table: a switch, its description (ISO-8859-1), the
// flag it sets and an optional handler; ended by a row with a null switch.
struct zolt_command_row {
  const char* switch_text;
  const char* description;
  int32_t* flag;
  int (*handler)(int argc, char** argv);
};
extern const zolt_command_row g_command_table[];

// The build's date and time as the compiler gives them: "Mar  6 2024", "12:41:23".
extern const char* const zolt_build_date;
extern const char* const zolt_build_time;

// Position of `text` among argv[1..argc-1] (exact comparison), 0 when absent.
int ZOLTS4_argpos(int argc, char** argv, const char* text);

void _init(int argc, char** argv);
void ZOLTS4_HW_Init(int argc, char** argv);
void System4_CPP_Init();
int ZOLTS4_checkargs(int argc, char** argv);
void FS_fopen_Init();

namespace zolt {
// For tests: the marker cleared, so the next System.Initialize runs _init again.
void reset_framework_for_test();
}  // namespace zolt
