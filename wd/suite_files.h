// The executables and files of the suite's programs that the table of
// programs and their keepers name, as constants alone.
#pragma once

namespace zolt {

// the web stack
constexpr const char* kNginxExe = "/opt/BraskTecnologia/app/nginx/sbin/zolt-nginx";
constexpr const char* kNginxName = "zolt-nginx";
constexpr const char* kPhpFpmExe = "/opt/BraskTecnologia/app/php-7.4.14/sbin/zolt-php-fpm";
constexpr const char* kPhpFpmName = "zolt-php-fpm";
constexpr const char* kPhpFpmConf = "/var/zolt/.etc/php/7.4/fpm/php-fpm.conf";

// the media program under wine
constexpr const char* kWineExe = "/zolt/app/linux/bin/wine";
constexpr const char* kLumar2Program = "/zolt/app/win/drive_c/zolt/app/vindel/bin/lumar2.exe";

// The names the telephony and VPN keepers look up.
constexpr const char* kAsteriskName = "asterisk";
constexpr const char* kOpenvpnName = "openvpn";

constexpr const char* kVpnServerConfig = "/etc/openvpn/server.conf";
// The server is the "openvpn" whose command line carries its configuration:
// the VPN client's openvpn, running with another one, is not the server.
constexpr const char* kVpnServerArgs = "--config /etc/openvpn/server.conf";

}  // namespace zolt
