// tcp_seam.h: every call of the TCP/IP provider that differs between systems, in one include.
// Each seam has a header of its own and, under posix/ and winnt/, one file of the same name on
// each system that holds only the system's calls; what the seams do alike above those calls is
// written once beside the header:
//
//   tcp_net.h     sockets              tcp_net.cpp     posix/net.cpp     winnt/net.cpp
//   tcp_fs.h      files                tcp_fs.cpp      posix/fs.cpp      winnt/fs.cpp
//   tcp_thread.h  threads, process end tcp_thread.cpp  posix/thread.cpp  winnt/thread.cpp
//   tcp_process.h started programs                     posix/process.cpp winnt/process.cpp
//   tcp_crypto.h  digests, randomness                  posix/crypto.cpp  winnt/crypto.cpp
//   tcp_tls.h     the TLS engine                       posix/tls.cpp     winnt/tls.cpp
//
// tcp_sys.h declares what the system files supply to the portable halves; nothing else
// includes it.
#ifndef CPICTCP_TCP_SEAM_H
#define CPICTCP_TCP_SEAM_H

#include "tcp_crypto.h"
#include "tcp_fs.h"
#include "tcp_net.h"
#include "tcp_process.h"
#include "tcp_thread.h"

#endif  // CPICTCP_TCP_SEAM_H
