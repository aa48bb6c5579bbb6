// ZOLT::ZOLTWd: the supervisor. It holds no data; Run starts everything, and
// each other operation starts the keeper of one service of the suite.
#pragma once

namespace ZOLT {

class ZOLTWd {
 public:
  // The normal mode: prepares the machine, starts every keeper, idles for ever.
  [[noreturn]] void Run();

  // Keepers that start a thread of their own and return at once.
  void update();
  void devices();
  void devices2();
  void gatrel_messenger();
  void gatrel();
  void bridge();
  void braskmonitor();
  void tocsa_cloud();
  void zolt_messenger();
  void braskinternet();
  void quelo_bridge();
  void tocsa();
  void rinda();
  void halvo();

  // Keepers that run their loop on the calling thread.
  void braskcs();
  void gatrel_fcgi();  // returns after its last rung in haproxy mode

  // Hands zolt-network.exe to the looping executor and names the calling
  // thread "bnetwork".
  void brasknetwork();
};

// Both haproxy files exist: the configuration and the executable.
bool HaproxyInstalled();

}  // namespace ZOLT
