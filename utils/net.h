// The network client: socket layer, TCP/TLS client, HTTP/1.0 client and
// cached name resolution.
#pragma once

#include "utils/net/dns.h"
#include "utils/net/http.h"
#include "utils/net/resolve.h"
#include "utils/net/socket.h"
#include "utils/net/tcp_client.h"
#include "utils/net/tls.h"
