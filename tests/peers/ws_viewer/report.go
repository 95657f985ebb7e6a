package main

// The viewer's rate report (sealed opcode 'r'): once per window (every -report-every
// seconds) the viewer tells the host what it measured of the video that window:
//
//	[label, fps, kbps, skips, jitter_ms, depth, decode_fps, max_gap_ms,
//	 owd_min_ms, owd_slope, owd_samples, window_start_ms, window_end_ms]
//
//	fps          access units completed in the window / its length
//	kbps         video bytes received (parameter sets and access units) x 8 / 1000 / length
//	skips        sealed messages the nonces show as skipped in the window
//	jitter_ms    mean absolute deviation of the access units' inter-arrival gaps
//	depth        access units waiting to be consumed: this viewer writes each one as it
//	             completes, so 0
//	decode_fps   access units handed to the sink (the files in -out) / length: this viewer
//	             consumes every unit it completes, so equal to fps
//	max_gap_ms   the longest time without an access unit, ended by one in the window or
//	             running at the window's end
//	owd_*        only with -timestamps: the smallest one-way delay (arrival minus the
//	             unit's present time, one monotonic clock), its slope in ms per second
//	             (least squares over the window) and the sample count; nil without stamps
//	window_*     the window's start and end on the viewer's monotonic clock, in ms
//
// The report goes out from its own goroutine, so a window without video still reports
// (fps 0 and the gap so far). `reports` counts the reports taken; the media summary prints it.

import (
	"flag"
	"math"
	"sync"
	"time"
)

const opRateReport = 'r'

var reportEvery = flag.Float64("report-every", 1, "seconds between rate reports (opcode 'r'); 0: never report")

type rateWindow struct {
	mu        sync.Mutex
	startUs   int64 // the window's start (monotonic µs)
	lastUs    int64 // the latest access unit's arrival, or the session's start
	units     int
	bytes     int
	gapsMs    []float64
	maxGapMs  float64
	owdMs     []float64 // one-way delays of the stamped units
	owdAtMs   []float64 // their arrivals, ms since the window's start
	skipsSeen int       // nonce skips at the window's start
	skipsNow  int
	reports   int
}

func newRateWindow(nowUs int64) *rateWindow {
	return &rateWindow{startUs: nowUs, lastUs: nowUs}
}

// One completed access unit of `bytes` bytes, arrived at `atUs`; `stampUs` is its present
// time when it carried one (0 otherwise).
func (w *rateWindow) unit(atUs int64, bytes int, stampUs uint64) {
	w.mu.Lock()
	defer w.mu.Unlock()
	gap := float64(atUs-w.lastUs) / 1000
	w.gapsMs = append(w.gapsMs, gap)
	w.maxGapMs = math.Max(w.maxGapMs, gap)
	w.lastUs = atUs
	w.units++
	w.bytes += bytes
	if stampUs != 0 && int64(stampUs) <= atUs {
		w.owdMs = append(w.owdMs, float64(atUs-int64(stampUs))/1000)
		w.owdAtMs = append(w.owdAtMs, float64(atUs-w.startUs)/1000)
	}
}

func (w *rateWindow) noteSkips(total int) {
	w.mu.Lock()
	w.skipsNow = total
	w.mu.Unlock()
}

// The report of the window that ends at `nowUs`, and a fresh window; nil for an empty window.
func (w *rateWindow) take(nowUs int64) []byte {
	w.mu.Lock()
	defer w.mu.Unlock()
	if nowUs <= w.startUs {
		return nil
	}
	secs := float64(nowUs-w.startUs) / 1e6
	fps := float64(w.units) / secs
	kbps := float64(w.bytes) * 8 / 1000 / secs
	jitter := 0.0
	if len(w.gapsMs) > 0 {
		mean := 0.0
		for _, g := range w.gapsMs {
			mean += g
		}
		mean /= float64(len(w.gapsMs))
		for _, g := range w.gapsMs {
			jitter += math.Abs(g - mean)
		}
		jitter /= float64(len(w.gapsMs))
	}
	// The gap still open at the window's end counts too: a stalled stream shows as one.
	maxGap := math.Max(w.maxGapMs, float64(nowUs-w.lastUs)/1000)
	var owdMin, owdSlope, owdSamples interface{}
	if n := len(w.owdMs); n > 0 {
		lowest := w.owdMs[0]
		for _, d := range w.owdMs {
			lowest = math.Min(lowest, d)
		}
		owdMin, owdSlope, owdSamples = lowest, leastSquaresSlope(w.owdAtMs, w.owdMs)*1000, uint64(n)
	}
	skips := w.skipsNow - w.skipsSeen
	report := []interface{}{"ws-viewer", fps, kbps, uint64(skips), jitter, uint64(0), fps, maxGap,
		owdMin, owdSlope, owdSamples, uint64(w.startUs / 1000), uint64(nowUs / 1000)}
	w.startUs, w.units, w.bytes, w.maxGapMs, w.skipsSeen = nowUs, 0, 0, 0, w.skipsNow
	w.gapsMs, w.owdMs, w.owdAtMs = nil, nil, nil
	w.reports++
	return mpEncode(report)
}

func (w *rateWindow) count() int {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.reports
}

// The slope of y over x (least squares); 0 for fewer than two distinct x.
func leastSquaresSlope(x, y []float64) float64 {
	n := float64(len(x))
	if len(x) < 2 {
		return 0
	}
	var sx, sy, sxx, sxy float64
	for i := range x {
		sx += x[i]
		sy += y[i]
		sxx += x[i] * x[i]
		sxy += x[i] * y[i]
	}
	den := n*sxx - sx*sx
	if den == 0 {
		return 0
	}
	return (n*sxy - sx*sy) / den
}

// Sends a report every -report-every seconds through `send` (which drops it once the
// viewer closed the connection).
func (w *rateWindow) run(send func(payload []byte)) {
	if *reportEvery <= 0 {
		return
	}
	go func() {
		for range time.Tick(time.Duration(*reportEvery * float64(time.Second))) {
			if payload := w.take(monotonicMicros()); payload != nil {
				send(payload)
			}
		}
	}()
}
