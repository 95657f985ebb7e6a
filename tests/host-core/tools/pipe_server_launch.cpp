// pipe_server_launch NAME INSTANCES SDDL PROGRAM [ARGS...]
//
// Creates the named pipe NAME (CreateNamedPipeW with INSTANCES instances and the access
// list SDDL, "-" for none) as this process's account of the simulated machine, so the
// machine's rules apply (only an administrator creates a pipe under
// ProtectedPrefix\Administrators). It then runs PROGRAM with ARGS and the pipe's listening
// socket as file descriptor 3 to serve the pipe, holds the pipe while PROGRAM runs, removes
// it when PROGRAM ends and exits with its status. When the pipe cannot be made it prints
// "refused <Win32 error>" and exits with status 3.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/namedpipe.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: pipe_server_launch NAME INSTANCES SDDL PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const std::string sddl = std::string(argv[3]) == "-" ? std::string() : std::string(argv[3]);
  auto server = kv::win::create_named_pipe(argv[1], kv::win::PIPE_ACCESS_DUPLEX | kv::win::FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           static_cast<kv::win::DWORD>(std::atoi(argv[2])), sddl);
  if (!server.ok()) {
    std::printf("refused %u\n", server.error().os_code().value_or(0));
    std::fflush(stdout);
    return 3;
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the server goes with the pipe's owner
    if (::dup2(server->native_listener(), 3) != 3 || ::fcntl(3, F_SETFD, 0) != 0) {
      std::perror("dup2");
      ::_exit(1);
    }
    std::vector<char*> args(argv + 4, argv + argc);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("execv");
    ::_exit(1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  server->close();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
