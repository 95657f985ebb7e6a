// The async toolkit: start here.
//
// The model. A process that needs async code runs ONE single-threaded
// boost::asio::io_context with C++20 coroutines (boost::asio::awaitable, use_awaitable).
// Every long-lived task of the process (the run loop, the transports, the accept loop) is a
// coroutine on it. Blocking work runs on named OS threads (platform/base/thread.hpp) or on a
// BlockingPool, and talks to the loop through channels.
//
// What is where:
//   channel.hpp        Channel<T>, Sender, Receiver: try_send, blocking_send (OS threads),
//                      try_recv, set_waker. No Asio: OS-thread code includes only this.
//   channel_await.hpp  send(tx, item) and recv(rx) for coroutines.
//   interval_timer.hpp IntervalTimer: a grid of deadlines on the injected clock, polled.
//   loop_waker.hpp     LoopWaker: how a select loop waits for "a source has news" or the
//                      earliest deadline, without losing a wake-up.
//   sync.hpp           Semaphore with self-releasing Permit; Notify (one stored permit).
//   time.hpp           sleep_until, sleep_for, with_deadline on the injected clock.
//   task.hpp           spawn, Task (abort, join), yield_now, block_on.
//   blocking_pool.hpp  BlockingPool for blocking jobs, with "task failed" for a job that
//                      threw.
//
// Common rules of the awaitable operations here: they suspend only the calling coroutine;
// a cancelled wait (Task::abort, with_deadline) throws boost::system::system_error with
// operation_aborted, like every Asio operation; what was handed to a waiter as it was
// cancelled (a permit, a notification, a queued item) is never lost. Anything that wakes a
// waiter (send, notify, release, set) may be called from any thread.
//
// A select loop (one consumer, several sources). Poll every source without waiting (a
// channel's try_recv, an IntervalTimer's poll), from a changing start so that no source
// starves; take one event, handle it, poll again. When nothing is ready, wait on the
// loop's LoopWaker until the earliest timer deadline; every channel of the loop has that
// waker registered, so a send wakes the loop. Racing several receives with `||` or
// parallel_group can lose or double events: don't.
//
// THE RULE FOR CONNECTIONS. A connection (WebSocket, TCP, pipe stream) runs exactly one
// reader coroutine and one writer coroutine on its stream: Beast allows one outstanding
// read and one outstanding write. Never race a read against timers or queues with `||`,
// parallel_group or with_deadline: a cancelled websocket read tears the stream down, and a
// receive that completed but lost the race is lost. Instead:
//   - the reader only reads, and hands every message on (try_send into a channel) or
//     records the time it read (for a read deadline);
//   - the writer waits on its own LoopWaker for its queue and its timers (keep-alive, the
//     read deadline) and writes;
//   - to stop a connection, close its socket (the Task's on_abort hook, or the writer
//     when a deadline passes): the pending read then ends with an error and the reader
//     leaves.
#pragma once

#include "core/async/blocking_pool.hpp"
#include "core/async/channel.hpp"
#include "core/async/channel_await.hpp"
#include "core/async/interval_timer.hpp"
#include "core/async/loop_waker.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
