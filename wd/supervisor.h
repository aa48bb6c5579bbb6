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

  // Web stack and media (wd/web_stack.cpp, wd/media.cpp, wd/log_guard.cpp).
  void httpd();        // starts the nginx and the php-fpm keepers
  void lumar();        // runs on the calling thread; returns in the cloud or after its ladder
  void tkLUMARs_CS();  // starts the media cloud keeper (::tkLUMARs_CS) on a thread
  void lumar2();
  void okalo();
  void okalolpr();
  void LogClean();  // starts the log size guard (::LogClean)

  // Telephony and VPN (wd/telephony.cpp, wd/vpn_server.cpp, wd/vpn_client.cpp).
  void tkAsterisk();   // starts the telephony keeper (ZOLT::tkAsterisk) on a thread
  void tkVpnServer();  // starts the VPN server keeper (ZOLT::tkVpnServer) on a thread
  void wd_zolt_vpn();  // starts the VPN client (runVpn), once per process

  // Messaging connector (wd/messaging.cpp): the four companion keepers and,
  // when the Node server is installed, its keeper and its session's start.
  void zolt_wpp();
};

// Both haproxy files exist: the configuration and the executable.
bool HaproxyInstalled();

}  // namespace ZOLT
