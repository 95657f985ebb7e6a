// A paced pointer stream, as a viewer's hand moving the mouse sends it: with
// -pointer-stream RATE:SECONDS the viewer sends RATE pointer moves a second for SECONDS
// seconds from the handshake on, each at its own moment on the grid of the first (one late
// behind a slow write goes out at once, and the grid is kept), from a goroutine of its own
// beside the reads. Move i (from 1) is at x = i, y = 1, so a host that applies them shows
// which it applied and in what order. When the last has gone out:
//
//	pointer-stream sent=N first_us=T last_us=T
//
// (monotonic µs of the machine's clock, the instant each was handed to the socket). With
// -leave-after S the viewer leaves S seconds after the last move, as one that is shut down
// does: the process ends at once, with whatever the host sent still unread, and its
// connection goes with it (after the line "left").
package main

import (
	"flag"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/gorilla/websocket"
)

var (
	pointerStream = flag.String("pointer-stream", "", "RATE:SECONDS: send RATE pointer moves a second for SECONDS seconds from the handshake on (move i at x=i, y=1)")
	leaveAfter    = flag.Float64("leave-after", -1, "with -pointer-stream: end the process this many seconds after the last move (-1: stay)")
)

// The rate and the count of the stream; (0, 0) without one.
func pointerStreamPlan() (rate float64, count int) {
	if *pointerStream == "" {
		return 0, 0
	}
	p := strings.Split(*pointerStream, ":")
	if len(p) != 2 {
		fail("-pointer-stream %q is not RATE:SECONDS", *pointerStream)
	}
	r, err1 := strconv.ParseFloat(p[0], 64)
	s, err2 := strconv.ParseFloat(p[1], 64)
	if err1 != nil || err2 != nil || r <= 0 || s <= 0 {
		fail("-pointer-stream %q is not two positive numbers", *pointerStream)
	}
	return r, int(r*s + 0.5)
}

// Starts the stream on the session's link; it stops early once the viewer closed the link.
func startPointerStream(l *link, c *channel) {
	rate, count := pointerStreamPlan()
	if count == 0 {
		return
	}
	go func() {
		period := time.Duration(float64(time.Second) / rate)
		start := time.Now()
		var first, last int64
		for i := 1; i <= count; i++ {
			if wait := time.Until(start.Add(time.Duration(i-1) * period)); wait > 0 {
				time.Sleep(wait)
			}
			payload := mpEncode([]interface{}{float64(i), float64(1), "Move", uint8(0), float64(0), float64(0)})
			sealMu.Lock()
			l.mu.Lock()
			closed := l.closed
			if !closed {
				if err := l.ws.WriteMessage(websocket.BinaryMessage, encodeFrame(opPointer, 0x0C, 0, c.seal(payload))); err != nil {
					fail("send pointer move %d: %v", i, err)
				}
			}
			l.mu.Unlock()
			sealMu.Unlock()
			if closed {
				return
			}
			last = monotonicMicros()
			if i == 1 {
				first = last
			}
		}
		say("pointer-stream sent=%d first_us=%d last_us=%d", count, first, last)
		if *leaveAfter >= 0 {
			time.Sleep(time.Duration(*leaveAfter * float64(time.Second)))
			say("left")
			os.Exit(0)
		}
	}()
}
