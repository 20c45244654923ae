// The Windows home of inet_pton and the address families, under the POSIX name that portable
// sources include. Only on the include path of the mingw-w64 build.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
