// The catalogue: the keepers that are the plain loop with their own parameters.
#include <cstring>

#include "wd/keeper.h"

namespace zolt {

namespace {

using d = keeper_dir;
using t = start_trace;

// service, thread name, directory, file, start trace,
// record before (line), record after (line), own pause, records' function text
const keeper_row kCatalogue[] = {
    {"devices", "zolt-devices", d::app_bin, "zolt-devices.exe", t::debug, "Start: %s", 67,
     "Stopped: %s", 69, 0, "ZOLT::ZOLTWd::devices()::<lambda()>"},
    {"devices2", "zolt-devices2", d::app_bin, "zolt-devices2.exe", t::debug, "Start: %s", 90,
     "Stopped: %s", 92, 0, "ZOLT::ZOLTWd::devices2()::<lambda()>"},
    {"gatrel_messenger", "gmessenger", d::app_bin, "gatrel-messenger.exe", t::debug, nullptr, 0,
     nullptr, 0, 0, "ZOLT::ZOLTWd::gatrel_messenger()::<lambda()>"},
    {"bridge", "fornel", d::app_bin, "zolt-fornel.exe", t::debug, nullptr, 0, nullptr, 0, 0,
     "ZOLT::ZOLTWd::bridge()::<lambda()>"},
    {"braskcs", "zoltcs", d::zolt_cs, "zolt-cs.exe", t::debug, nullptr, 0, nullptr, 0, 500,
     "void ZOLT::ZOLTWd::braskcs()"},
    {"braskmonitor", "zoltmonitor", d::zolt_cs, "zolt-monitor.exe", t::debug, nullptr, 0, nullptr,
     0, 0, "ZOLT::ZOLTWd::braskmonitor()::<lambda()>"},
    {"tocsa_cloud", "tocsacloud", d::zolt_cs, "tocsa-cloud.exe", t::debug, nullptr, 0, nullptr, 0,
     0, "ZOLT::ZOLTWd::tocsa_cloud()::<lambda()>"},
    {"zolt_messenger", "zoltmess", d::zolt_cs, "zolt-messenger.exe", t::debug, nullptr, 0,
     nullptr, 0, 0, "ZOLT::ZOLTWd::zolt_messenger()::<lambda()>"},
    {"braskinternet", "binternet", d::app_bin, "zolt-internet.exe", t::debug, nullptr, 0, nullptr,
     0, 0, "ZOLT::ZOLTWd::braskinternet()::<lambda()>"},
    {"quelo_bridge", "quelo-bridge", d::app_bin, "quelo-bridge.exe", t::debug, nullptr, 0,
     nullptr, 0, 0, "ZOLT::ZOLTWd::quelo_bridge()::<lambda()>"},
    {"tocsa", "tocsa", d::app_bin, "tocsa.exe", t::debug, nullptr, 0, nullptr, 0, 0,
     "ZOLT::ZOLTWd::tocsa()::<lambda()>"},
    {"rinda", "rinda", d::app_bin, "rinda.exe", t::debug, nullptr, 0, nullptr, 0, 0,
     "ZOLT::ZOLTWd::rinda()::<lambda()>"},
    {"halvo", "halvo", d::app_bin, "halvo.exe", t::debug, "Start: %s", 262, "Stoped: %s", 264, 0,
     "ZOLT::ZOLTWd::halvo()::<lambda()>"},
};

}  // namespace

// Looks a row up by its service name with a linear scan comparing whole strings, so "devices"
// finds only its own row and never "devices2". The pointer returned points into the static table
// and stays valid for the program's life; `service` must not be null, since it goes straight to
// strcmp.
const keeper_row* find_keeper(const char* service) {
  for (const keeper_row& row : kCatalogue)
    if (std::strcmp(row.service, service) == 0) return &row;
  // No row carries that service name: the caller gets null and must check for it before use.
  return nullptr;
}

// The first row; with catalogue_end it gives the half-open range over every row in table order.
const keeper_row* catalogue_begin() { return kCatalogue; }
// One past the last row: the array's byte size divided by one row's size counts the rows (13
// here), so a row added to the table is covered without touching either bound.
const keeper_row* catalogue_end() { return kCatalogue + sizeof kCatalogue / sizeof kCatalogue[0]; }

}  // namespace zolt
