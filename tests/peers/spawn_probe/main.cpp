// The spawn probe as a program of its own (see probe_body.hpp).
#include "tests/peers/spawn_probe/probe_body.hpp"

int main() { return kv::test::run_spawn_probe(); }
