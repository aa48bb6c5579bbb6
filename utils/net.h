// The network client: socket layer, TCP/TLS client, HTTP/1.0 client and
// cached name resolution.
#pragma once

#include "utils/net_dns.h"
#include "utils/net_http.h"
#include "utils/net_resolve.h"
#include "utils/net_socket.h"
#include "utils/net_tcp_client.h"
#include "utils/net_tls.h"
