// Framework start-up (_init and its steps) and the command table.
#include "hal/framework_init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hal/timer.h"
#include "utils/paths.h"
#include "utils/system.h"
#include "utils/system_info.h"
#include "utils/log/trace.h"

// Zeroed by value-initialization at the start of each _init, so a second run after
// reset_framework_for_test begins with every switch off; g_command_table and kTraceSwitches point
// into its fields.
zolt_debug_flags g_debug_flags;

const char* const zolt_build_date = __DATE__;
const char* const zolt_build_time = __TIME__;

// ZOLTS4_checkargs walks this table until the row whose switch_text is null, so that row must stay
// last. Every handler here is null, so a switch that is present only sets its flag to 1.
const zolt_command_row g_command_table[] = {
    {"-dbg-fs", "habilita debug do sistema de arquivos", &g_debug_flags.fs, nullptr},
    {"-dbg-zolts4-comm", "debug comunicacao system4", &g_debug_flags.zolts4_comm, nullptr},
    {"-dbg-fs-open", "habilita debug do sistema de arquivos open/close", &g_debug_flags.fs_open,
     nullptr},
    {"-dbg-fs-find", "habilita debug do sistema de arquivos - FIND", &g_debug_flags.fs_find,
     nullptr},
    {"-dbg-tcpip", "habilita debug do sistema de tcpip", &g_debug_flags.tcpip, nullptr},
    {"-dbg-usb", "habilita debug do sistema de usb", &g_debug_flags.usb, nullptr},
    {"-dbg-aux", "debug processador auxiliar", &g_debug_flags.aux, nullptr},
    {"-dbg-aux-inputs", "debug processador auxiliar: entradas", &g_debug_flags.aux_inputs,
     nullptr},
    {"-dbg-aux-outputs", "debug processador auxiliar: saidas", &g_debug_flags.aux_outputs,
     nullptr},
    {"-dbg-aux-rfid", "debug processador auxiliar: rfid", &g_debug_flags.aux_rfid, nullptr},
    {"-dbg-serial", "habilita debug da porta serial", &g_debug_flags.serial, nullptr},
    {"-dbg-barcode", "Exibe informa\xe7\xe3o do leitor de codigo de barras",
     &g_debug_flags.barcode, nullptr},
    {"-dbg-keyboard-usb", "Exibe informa\xe7\xe3o do driver teclado usb",
     &g_debug_flags.keyboard_usb, nullptr},
    {"-dbg-network", "info conexao de rede", &g_debug_flags.network, nullptr},
    {"-dbg-network2", "info conexao de rede", &g_debug_flags.network2, nullptr},
    {"-dbg-network-tx", "info conexao de rede TX", &g_debug_flags.network_tx, nullptr},
    {"-dbg-network-rx", "info conexao de rede RX", &g_debug_flags.network_rx, nullptr},
    {"-dbg-network-poll", "info conexao de rede POLL", &g_debug_flags.network_poll, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The timer layer ends the process through this when its pool is exhausted:
// the system's exit, with the diagnostics of the machine's state.
void system_fatal_exit(int code, const char* function_text, bool quiet) {
  System.Exit(code, function_text, quiet);
}

// The ten switches that also turn the general debug trace on.
const int32_t* const kTraceSwitches[] = {
    &g_debug_flags.fs,         &g_debug_flags.tcpip,      &g_debug_flags.usb,
    &g_debug_flags.aux,        &g_debug_flags.aux_inputs, &g_debug_flags.aux_outputs,
    &g_debug_flags.aux_rfid,   &g_debug_flags.serial,     &g_debug_flags.barcode,
    &g_debug_flags.keyboard_usb};

// The library's pool of four mutexes, and its allocator's (empty) pool.
std::mutex* g_utils_mutexes = nullptr;

}  // namespace

// Returns the first index that matches, and 0 both for an absent switch and for null argv or argc
// <= 0. For example, argv {"app", "-debug", "-debug"} gives 1 for "-debug".
int ZOLTS4_argpos(int argc, char** argv, const char* text) {
  if (!argv || argc <= 0) return 0;
  // The search starts at 1, so argv[0], the program path, never matches a switch.
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], text) == 0) return i;
  return 0;
}

// The order matters. ZOLTS4_HW_Init installs the fatal-exit hook and calls HAL_Timer_Init, which
// frees every slot allocated so far. Both HAL_Timer_Add2 calls therefore come after it, so their
// slots survive and an exhausted pool ends through System.Exit.
void _init(int argc, char** argv) {
  g_debug_flags = zolt_debug_flags{};
  zolt::set_debug_general(0);
  // argv[0] is read below for the start-up directory, so a null argv ends the process here with
  // code 1.
  if (!argv) {
    std::printf("ERRO FATAL");
    std::fflush(stdout);
    ZTRACE("_init", 95, "exit...");
    std::exit(1);
  }
  if (ZOLTS4_argpos(argc, argv, "-debug")) {
    zolt::set_debug_general(1);
    ZTRACE("_init", 101, "DEBUG ATIVADO");
  }
  ZTRACE("_init", 103, "...");
  if (ZOLTS4_argpos(argc, argv, "-dbgprotocolo")) {
    ZTRACE("_init", 106, "DEBUG PROTOCOLO ATIVADO");
    g_debug_flags.protocolo = 1;
  }
  if (ZOLTS4_argpos(argc, argv, "-dbg-curl")) {
    ZTRACE("_init", 112, "DEBUG CURL");
    g_debug_flags.curl = 1;
  }
  if (ZOLTS4_argpos(argc, argv, "-dbg-json")) {
    ZTRACE("_init", 118, "DEBUG JSON");
    g_debug_flags.json = 1;
  }
  if (ZOLTS4_argpos(argc, argv, "-dbg-audio")) {
    ZTRACE("_init", 124, "DEBUG AUDIO");
    g_debug_flags.audio = 1;
  }
  ZTRACE("_init", 129, "...");
  u_App_SetStartupDir(argv[0]);
  ZTRACE("_init", 131, "...");
  ZTRACE("_init", 143, "...");
  System4_CPP_Init();
  ZTRACE("_init", 147, "...");
  ZOLTS4_HW_Init(argc, argv);
  ZTRACE("_init", 149, "...");
  ZTRACE("_init", 152, "...");
  // The handle is discarded, so this class-4 slot (counted on every tick) stays in use for the
  // life of the process.
  HAL_Timer_Add2(4, "timer_enb_rs485");
  ZTRACE("_init", 154, "...");
  ZTRACE("_init", 156, "...");
  // Runs after the switches above are read, so "-debug" and the table switches both reach
  // set_debug_general.
  ZOLTS4_checkargs(argc, argv);
  ZTRACE("_init", 159, "...");
  FS_fopen_Init();
  ZTRACE("_init", 170, "...");
  if (ZOLTS4_argpos(argc, argv, "-gqi")) g_debug_flags.gqi = 1;
  ZTRACE("_init", 178, "...");
  // Class 16 is counted only on every 1000th tick; like the slot above, it is never released.
  HAL_Timer_Add2(16, "ZOLTS4.pc_sem_dado");
  for (int point : {206, 208, 246, 248, 261}) ZTRACE("_init", point, "...");
}

void System4_CPP_Init() {
  u_string model, description;
  System.ModelCode = HAL_GetHardwareModel(model, description);
  ZTRACE("System4_CPP_Init", 90,
         "\n--------------------------------------nmodel: %d\nmodel: %s\ndescription: %s\n"
         "--------------------------------------\n",
         System.ModelCode, model.c_str(), description.c_str());
}

void ZOLTS4_HW_Init(int, char**) {
  ZTRACE("ZOLTS4_HW_Init", 757, "...");
  ZTRACE("ZOLTS4_HW_Init", 758, "\r\nUtils init...");
  // Allocated only on the first call and never freed, so running start-up again reuses the same
  // four mutexes.
  if (!g_utils_mutexes) g_utils_mutexes = new std::mutex[4];
  ZTRACE("ZOLTS4_HW_Init", 763, "\r\nUtils alloc init...");
  ZTRACE("ZOLTS4_HW_Init", 768, "\r\nUtils hal...");
  hal_set_fatal_exit(system_fatal_exit);
  HAL_Timer_Init();
  ZTRACE("ZOLTS4_HW_Init", 773, "...");
  ZTRACE("ZOLTS4_HW_Init", 774, "\r\nZOLT-GUI init... Build Date:%s %s\r\n", zolt_build_date,
         zolt_build_time);
  ZTRACE("ZOLTS4_HW_Init", 843, "...");
}

// Returns the result of the first row with a handler whose switch is present, and 0 otherwise.
// With "-help" it prints the table and leaves every flag as _init left it.
int ZOLTS4_checkargs(int argc, char** argv) {
  int result = 0;
  if (ZOLTS4_argpos(argc, argv, "-help")) {
    std::printf("\r\nLISTA DE COMANDOS:");
    for (const zolt_command_row* row = g_command_table; row->switch_text; ++row)
      std::printf("\r\n%s\r\n\t%s", row->switch_text, row->description);
    std::fflush(stdout);
  } else {
    // Each flag is cleared before its switch is tested. A row that has a handler stops the walk,
    // which leaves the flags of later rows as they were.
    for (const zolt_command_row* row = g_command_table; row->switch_text; ++row) {
      *row->flag = 0;
      if (!ZOLTS4_argpos(argc, argv, row->switch_text)) continue;
      if (row->handler) {
        result = row->handler(argc, argv);
        break;
      }
      *row->flag = 1;
    }
  }
  // Both branches reach this check, so any of the ten switches turns the general trace on, even
  // when "-help" is given.
  for (const int32_t* flag : kTraceSwitches)
    if (*flag) zolt::set_debug_general(1);
  if (g_debug_flags.barcode) ZTRACE("ZOLTS4_checkargs", 594, "DEBUG BARCODE ENABLE");
  return result;
}

void FS_fopen_Init() {
  // The device layer's open-file registry: 50 name slots, all free. This
  // program opens no device file through it; the registry only has to exist,
  // and it is all free as it starts (zeroed, never written: its 12.5 KiB
  // cost no memory).
  static char registry[50][256];
  (void)registry;
  ZTRACE_LINE("FS_fopen_Init", __LINE__, "...");
}
