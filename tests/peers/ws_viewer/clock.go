// Clock pings and a slow reader, to back the host's queue up on purpose: with -ping-every
// the viewer sends a clock ping ('u': "KLCT", version 1, kind 1, then its send time in
// microseconds, 8 bytes big-endian) every so many seconds from the handshake on; the
// host's replies ('v') are opened like every sealed message (a nonce that went backwards
// ends the run) and counted. With -read-delay it waits that many milliseconds before it
// reads each message of the session (with -read-delay-for, only for that many seconds: a
// viewer that falls behind and then catches up). Beside media-done (with -ping-every):
//
//	clock pings=N pongs=N
package main

import (
	"encoding/binary"
	"flag"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

const (
	opClockPing = 'u'
	opClockPong = 'v'
)

var (
	pingEvery    = flag.Float64("ping-every", 0, "after the handshake, send a clock ping every this many seconds (0: never)")
	readDelay    = flag.Float64("read-delay", 0, "milliseconds to wait before reading each message of the session (a slow reader)")
	readDelayFor = flag.Float64("read-delay-for", 0, "with -read-delay: read slowly only for this many seconds from the first read of the session, then at full speed (0: throughout)")
)

var slowSince time.Time

var pingsSent, pongsSeen int64

// Sends the pings until the link is closed.
func startPings(l *link, c *channel) {
	if *pingEvery <= 0 {
		return
	}
	go func() {
		for range time.Tick(time.Duration(*pingEvery * float64(time.Second))) {
			ping := []byte{'K', 'L', 'C', 'T', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}
			binary.BigEndian.PutUint64(ping[6:], uint64(monotonicMicros()))
			sealMu.Lock()
			l.mu.Lock()
			closed := l.closed
			if !closed {
				// A failed write means the connection broke: the read loop reports that.
				l.ws.WriteMessage(websocket.BinaryMessage, encodeFrame(opClockPing, 0x0C, 0, c.seal(ping)))
				atomic.AddInt64(&pingsSent, 1)
			}
			l.mu.Unlock()
			sealMu.Unlock()
			if closed {
				return
			}
		}
	}()
}

// Before each read of the session: the slow reader's wait.
func slowRead() {
	if *readDelay <= 0 {
		return
	}
	if slowSince.IsZero() {
		slowSince = time.Now()
	}
	if *readDelayFor > 0 && time.Since(slowSince) >= time.Duration(*readDelayFor*float64(time.Second)) {
		return
	}
	time.Sleep(time.Duration(*readDelay * float64(time.Millisecond)))
}

func clockSummary() {
	if *pingEvery > 0 {
		say("clock pings=%d pongs=%d", atomic.LoadInt64(&pingsSent), atomic.LoadInt64(&pongsSeen))
	}
}
