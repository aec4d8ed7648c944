// zepattach: the attach manager of the TCP/IP provider. It listens for the local LU while no
// program of the LU runs, judges every attach as any accepting program does, and for one whose
// TP the configuration defines (its tp statements) starts the program, which takes the
// conversation with cmaccp as if it had been waiting.
//
//   zepattach            listens for the LU that CPICTCP_LOCAL_LU (or the local statement)
//                        names, until SIGINT or SIGTERM (Ctrl-C on Windows)
//
// It holds the LU's private key and TLS sessions; a started program gets its conversation over
// a local channel of its own and never sees either (the provider's tcp_program.h).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "command_line.h"
#include "output.h"
#include "tcp_config.h"
#include "tcp_diag.h"
#include "tcp_engine.h"
#include "tcp_program.h"
#include "zepcc62a.h"

namespace {

constexpr char kTool[] = "zepattach";
// How often the programs that have ended are reaped.
constexpr auto kReapEvery = std::chrono::milliseconds(200);

void OnStop(const char* why, bool interrupt) {
  std::printf("%s: stopped (%s)\n", kTool, why);
  (void)std::fflush(nullptr);
  zeptool::seam::QuickExit(interrupt ? 130 : 0);
}

// The tool itself; main runs it so that no exception ends the process.
int Run(int argc, char** argv) {
  zeptool::seam::PrepareStops();
  CLI::App app(
      "Listens for the local LU of the TCP/IP provider and starts the program that a tp\n"
      "statement of its configuration defines for each attach, once the partner's certificate,\n"
      "the attach and its password have been judged; the program takes the conversation with\n"
      "cmaccp. Runs until stopped.\n"
      "Environment: CPICTCP_CONFIG (the configuration file), CPICTCP_LOCAL_LU (the LU to listen\n"
      "for, else the file's local statement), CPICTCP_TRACE (a trace file, - for standard\n"
      "error).",
      kTool);
  zeptool::AddVersion(app, kTool);
  if (const int code = zeptool::ParseCommandLine(app, argc, argv); code >= 0) return code;

  cpictcp::StartTrace();
  int error_code = 0;
  std::string why;
  const std::shared_ptr<const cpictcp::Config> config = cpictcp::CurrentConfig(&error_code, &why);
  if (config == nullptr) {
    std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
    return zeptool::kExitFailed;
  }
  if (config->tps.empty()) {
    std::fprintf(stderr, "%s: %s defines no TP (tp statement): there is nothing to start\n", kTool,
                 config->path.c_str());
    return zeptool::kExitFailed;
  }
  int sys_error = 0;
  if (cpictcp::ListenForLocalLu(&sys_error) != CM_OK) {
    std::fprintf(stderr, "%s: cannot listen for LU %s: %s (the line above says why)\n", kTool,
                 config->LocalLuName().c_str(), zeptool::seam::ErrorText(sys_error).c_str());
    return zeptool::kExitFailed;
  }
  cpictcp::WarnOfTpUsers(*config);
  zeptool::seam::WatchStops(&OnStop);
  std::printf("%s: listening for LU %s (pid %lu); TPs:", kTool, config->LocalLuName().c_str(),
              zeptool::seam::ProcessId());
  for (const cpictcp::TpDefinition& tp : config->tps) std::printf(" %s", tp.tp_name.c_str());
  std::printf("\n");
  if (!zeptool::OutputWritten(kTool)) return zeptool::kExitFailed;
  (void)std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(kReapEvery);
    cpictcp::ReapStartedPrograms();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return zeptool::GuardedMain(kTool, Run, argc, argv);
}
