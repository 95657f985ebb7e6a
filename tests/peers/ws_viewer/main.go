// ws-viewer: an independent viewer for whole-program tests, built on gorilla/websocket and
// flynn/noise. It speaks to the host over a WebSocket (ws:// on the LAN, or ws:// / wss://
// through a relay that forwards a session), and reports what it saw on standard output,
// one line per stage:
//
//	qr device=ID code=CODE key=BASE64 lan=URL
//	connected url=URL
//	paired device=ID host=NAME platform=P key-match=true sas=NNNNNN
//	lan-auth accepted
//	session-request monotonic_us=N              (with -recv-times: just before the session request, or in relay mode the first handshake message, is sent)
//	session id=SID echo=TEXT
//	relay-session id=SID client=CID             (relay mode, in place of lan-auth and session)
//	params codec=C caps=N version=V            (opcode 81, when it came)
//	topology width=W height=H outputs=N        (opcode 80, when it came)
//	display-list width=W height=H outputs=N selected=I labels=L1|L2  (opcode 80 during the session)
//	select sent index=I                         (with -select)
//	handshake complete host-static-match=true
//	early-sealed frames=N opcodes=OP:N,...      (with -skip-early-sealed: sealed frames dropped before the handshake finished)
//	capabilities sent
//	session-end sent text=T                     (with -end-session: the viewer ended its session, opcode 6 [T])
//	first-keyframe seq=N bytes=N
//	first-picture monotonic_us=N parameter-sets=true|false   (with -recv-times: when the first keyframe's last byte was read)
//	input sent keys=N pointers=N
//	pointer-stream sent=N first_us=T last_us=T  (with -pointer-stream, see pointer_stream.go)
//	media video=N keyframes=N fragmented=N video-config=N audio=N audio-config=N seq-gaps=N nonce-skips=N lost-messages=N rate-reports=N
//	media-done
//	session-end text=T lan=true|false          (opcode 6: its first element, and whether a trailing true came)
//	closed code=N
//	error: TEXT                                 (then exit status 1)
//
// With -clipboard it also speaks the clipboard (clipboard.go lists its lines). From the
// handshake on it sends a rate report every -report-every seconds (report.go).
//
// Flags: see flag definitions below. Files written into -out:
//
//	video.h264  every video message in arrival order: codec configuration (when a companion
//	            frame came first) then the access unit; plays as an Annex B stream
//	video.idx   one line per access unit: index config-length au-length keyframe sha256 [timestamp]
//	audio.raw   the AAC packets back to back; audio.idx one line per packet: index length sha256 [timestamp]
//	audio.asc   the audio codec configuration (AudioSpecificConfig) as received
//	audio.adts  the packets with ADTS headers built from audio.asc (for decoders)
//	video.recv  with -recv-times: one line per access unit: index and the instant its last
//	            byte was read, in microseconds of the machine's monotonic clock (the clock
//	            the host's performance counter runs on); "clock monotonic_us=N" is printed
//	            at start so a caller can check that it shares the time base
package main

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/http"
	neturl "net/url"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unsafe"

	"github.com/flynn/noise"
	"github.com/gorilla/websocket"
)

const (
	opLanAuth      = 1
	opLanAuthReply = 2
	opSessionReq   = 4
	opSessionReply = 5
	opSessionEnd   = 6
	opKeepAlive    = 7
	opPairingOffer = 16
	opPairConfirm  = 17
	opHandshake    = 32
	opTopology     = 80
	opParams       = 81
	opCapabilities = 84
	opVideo        = '!'
	opAudio        = '"'
	opKey          = '0'
	opPointer      = '1'
	opSelect       = 'S'
	fragData       = 65000
	maxSkip        = 10000
)

var (
	qrPath     = flag.String("qr", "", "the armed round's QR payload (JSON file); gives the code, host id, key and LAN URL")
	url        = flag.String("url", "", "the host's WebSocket URL (default: the payload's \"l\")")
	caFile     = flag.String("ca", "", "PEM file of the CA that signs a wss:// server")
	doPair     = flag.Bool("pair", false, "pair first with the payload's code (opcode 17) on the same connection")
	method     = flag.String("method", "code", "the pairing method word stated in the confirm")
	pairOnly   = flag.Bool("pair-only", false, "stop after pairing")
	keyFile    = flag.String("key", "", "file holding the viewer's static private key (hex); made when absent")
	clientID   = flag.String("client-id", "e2e-viewer", "the viewer's client device id")
	name       = flag.String("name", "E2E Viewer", "the viewer's name sent with the confirm")
	sessionID  = flag.String("session-id", "", "relay mode: ask the relay for a session with this id (the URL gets session=SID&client=ID), then start the handshake for it (no LAN auth, no session request)")
	viewOnly   = flag.Bool("view-only", false, "ask for a view-only session")
	dialTries  = flag.Int("dial-tries", 50, "connection attempts, 100 ms apart, before giving up")
	timestamps = flag.Bool("timestamps", false, "ask for the 8-byte timestamp prefix on media")
	keepAlive  = flag.Float64("keepalive", 0, "after the handshake, send a keep-alive (opcode 7) every this many seconds (0: never)")
	recvTimes  = flag.Bool("recv-times", false, "write video.recv: when each access unit's last byte was read (monotonic µs)")
	noFrag     = flag.Bool("no-fragments", false, "state that fragmented frames are not accepted")
	outDir     = flag.String("out", "", "folder for the media files")
	wantVideo  = flag.Int("video", 0, "access units to receive before media-done")
	wantAudio  = flag.Int("audio", 0, "audio packets to receive before media-done")
	wantSecs   = flag.Float64("seconds", 0, "seconds of session to receive before media-done")
	inputSpec  = flag.String("input", "", "input sent after the first keyframe: key:CODE:PRESSED:MODS and ptr:X:Y:KIND[:DX:DY], separated by ';'")
	until      = flag.String("until", "media", "when to stop: media (after media-done), end (after the host's session end), close (when the host closes)")
	timeout    = flag.Float64("timeout", 60, "overall limit in seconds")
	selectDisp = flag.Int("select", -1, "after the first keyframe, once a display list with more than this many outputs came, select the display with this index (opcode 'S')")
	stopFile   = flag.String("stop-file", "", "media-done waits until this file exists as well")
	endSession = flag.String("end-session", "", "once the capabilities are sent, end the session with this reason (opcode 6 [REASON], as a viewer's own end) and keep the connection open (pair with -until close)")
	skipEarly  = flag.Bool("skip-early-sealed", false, "count and drop sealed frames that come before the handshake finished (reported as early-sealed) instead of failing on the first")
)

var stdout = os.Stdout

func say(format string, args ...interface{}) {
	fmt.Fprintf(stdout, format+"\n", args...)
}

func fail(format string, args ...interface{}) {
	say("error: "+format, args...)
	os.Exit(1)
}

type qrPayload struct {
	C string `json:"c"`
	D string `json:"d"`
	K string `json:"k"`
	L string `json:"l"`
	N string `json:"n"`
	P string `json:"p"`
	R string `json:"r"`
	V int    `json:"v"`
}

type frame struct {
	op, flags byte
	seq       uint16
	payload   []byte
	readUs    int64 // when the message was read (monotonic µs), with -recv-times
}

// monotonicMicros reads CLOCK_MONOTONIC, the clock behind the host's performance counter.
func monotonicMicros() int64 {
	var ts syscall.Timespec
	if _, _, errno := syscall.Syscall(syscall.SYS_CLOCK_GETTIME, 1, uintptr(unsafe.Pointer(&ts)), 0); errno != 0 {
		fail("clock_gettime: %v", errno)
	}
	return ts.Sec*1000000 + ts.Nsec/1000
}

func encodeFrame(op, flags byte, seq uint16, payload []byte) []byte {
	b := make([]byte, 8, 8+len(payload))
	b[0], b[1] = op, flags
	binary.BigEndian.PutUint16(b[2:], seq)
	binary.BigEndian.PutUint32(b[4:], uint32(len(payload)))
	return append(b, payload...)
}

// timedConn notes when each read of the connection that returned bytes came back: the
// moment those bytes reached the viewer, before its own TLS and WebSocket processing and
// its goroutine's turn to run.
type timedConn struct {
	net.Conn
	lastRead int64 // monotonic µs of the latest read that returned bytes
}

func (c *timedConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	if n > 0 {
		atomic.StoreInt64(&c.lastRead, monotonicMicros())
	}
	return n, err
}

type link struct {
	ws     *websocket.Conn
	timed  *timedConn // with -recv-times: the connection under ws
	mu     sync.Mutex // one writer at a time (the keep-alive and report senders write too)
	closed bool       // our close went out: nothing more is written
}

func (l *link) send(op byte, flags byte, payload []byte) {
	l.mu.Lock()
	defer l.mu.Unlock()
	if err := l.ws.WriteMessage(websocket.BinaryMessage, encodeFrame(op, flags, 0, payload)); err != nil {
		fail("send opcode %d: %v", op, err)
	}
}

func (l *link) closeNormally() {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.closed = true
	l.ws.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""))
}

func (l *link) control(op byte, elems ...interface{}) {
	l.send(op, 0, mpEncode(elems))
}

// The next binary frame; text and control messages are skipped. A close gives closed=true.
func (l *link) read() (f frame, closed bool, code int) {
	for {
		mt, data, err := l.ws.ReadMessage()
		var readUs int64
		if *recvTimes {
			// The latest read that returned bytes before the message was whole: for a
			// message that arrived with the read of its last byte, that read; for one
			// already buffered behind it, a later read (a stamp no earlier than its receipt).
			readUs = monotonicMicros()
			if l.timed != nil {
				if at := atomic.LoadInt64(&l.timed.lastRead); at > 0 && at <= readUs {
					readUs = at
				}
			}
		}
		if err != nil {
			if ce, ok := err.(*websocket.CloseError); ok {
				return frame{}, true, ce.Code
			}
			if strings.Contains(err.Error(), "timeout") {
				fail("timed out after %.0f s", *timeout)
			}
			return frame{}, true, -1
		}
		if mt != websocket.BinaryMessage {
			continue
		}
		if len(data) < 8 || int(binary.BigEndian.Uint32(data[4:])) != len(data)-8 {
			fail("malformed frame of %d bytes", len(data))
		}
		return frame{data[0], data[1], binary.BigEndian.Uint16(data[2:]), data[8:], readUs}, false, 0
	}
}

// The v2 channel: each sealed message is its 8-byte big-endian nonce and the ciphertext.
type channel struct {
	send, recv   noise.Cipher
	sendN, nextN uint64
	skips        int
}

func (c *channel) seal(pt []byte) []byte {
	b := make([]byte, 8, 8+len(pt)+16)
	binary.BigEndian.PutUint64(b, c.sendN)
	b = c.send.Encrypt(b, c.sendN, nil, pt)
	c.sendN++
	return b
}

func (c *channel) open(p []byte) []byte {
	if len(p) < 8 {
		fail("sealed payload of %d bytes is shorter than its nonce", len(p))
	}
	n := binary.BigEndian.Uint64(p)
	if n < c.nextN || n-c.nextN > maxSkip {
		fail("nonce %d refused, expected %d", n, c.nextN)
	}
	if n != c.nextN {
		c.skips++
	}
	pt, err := c.recv.Decrypt(nil, n, nil, p[8:])
	if err != nil {
		fail("open nonce %d: %v", n, err)
	}
	c.nextN = n + 1
	return pt
}

func sas(a, b []byte) string {
	if bytes.Compare(a, b) > 0 {
		a, b = b, a
	}
	sum := sha256.Sum256(append(append([]byte(nil), a...), b...))
	return fmt.Sprintf("%06d", binary.BigEndian.Uint32(sum[:4])%1000000)
}

func loadOrMakeKey(suite noise.CipherSuite) noise.DHKey {
	var seed []byte
	if *keyFile != "" {
		if text, err := os.ReadFile(*keyFile); err == nil {
			seed, err = hex.DecodeString(strings.TrimSpace(string(text)))
			if err != nil || len(seed) != 32 {
				fail("key file %s does not hold 32 hex bytes", *keyFile)
			}
		}
	}
	if seed == nil {
		seed = make([]byte, 32)
		if _, err := rand.Read(seed); err != nil {
			fail("random: %v", err)
		}
		if *keyFile != "" {
			if err := os.WriteFile(*keyFile, []byte(hex.EncodeToString(seed)+"\n"), 0600); err != nil {
				fail("write key file: %v", err)
			}
		}
	}
	kp, err := suite.GenerateKeypair(bytes.NewReader(seed))
	if err != nil {
		fail("key pair: %v", err)
	}
	return kp
}

func dial(target string) (*websocket.Conn, *timedConn) {
	d := websocket.Dialer{HandshakeTimeout: 10 * time.Second, ReadBufferSize: 1 << 16, WriteBufferSize: 1 << 16}
	var timed *timedConn
	if *recvTimes {
		d.NetDial = func(network, addr string) (net.Conn, error) {
			c, err := net.Dial(network, addr)
			if err != nil {
				return nil, err
			}
			timed = &timedConn{Conn: c}
			return timed, nil
		}
	}
	if *caFile != "" {
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			fail("read CA: %v", err)
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pem) {
			fail("no certificate in %s", *caFile)
		}
		d.TLSClientConfig = &tls.Config{RootCAs: pool}
	}
	var conn *websocket.Conn
	var err error
	for attempt := 0; attempt < *dialTries; attempt++ { // the host may still be binding: 5 s at most
		conn, _, err = d.Dial(target, http.Header{})
		if err == nil {
			break
		}
		time.Sleep(100 * time.Millisecond)
	}
	if err != nil {
		fail("connect %s: %v", target, err)
	}
	conn.SetReadLimit(1 << 22)
	return conn, timed
}

type event struct {
	op      byte
	payload []byte
}

func parseInput(spec string) []event {
	var out []event
	for _, item := range strings.Split(spec, ";") {
		item = strings.TrimSpace(item)
		if item == "" {
			continue
		}
		p := strings.Split(item, ":")
		num := func(i int) float64 {
			if i >= len(p) {
				return 0
			}
			v, err := strconv.ParseFloat(p[i], 64)
			if err != nil {
				fail("bad number %q in input %q", p[i], item)
			}
			return v
		}
		switch {
		case p[0] == "key" && len(p) == 4:
			out = append(out, event{opKey, mpEncode([]interface{}{uint16(num(1)), num(2) != 0, uint8(num(3))})})
		case p[0] == "ptr" && (len(p) == 4 || len(p) == 6):
			out = append(out, event{opPointer, mpEncode([]interface{}{num(1), num(2), p[3], uint8(0), num(4), num(5)})})
		default:
			fail("bad input item %q", item)
		}
	}
	return out
}

type media struct {
	videoH264, videoIdx, audioRaw, audioIdx *os.File
	videoRecv                               *os.File
	asc                                     []byte
	adts                                    *os.File
	video, keyframes, fragmented, videoCfg  int
	audio, audioCfg                         int
	seqGaps, lost                           int
	haveSeq                                 bool
	nextSeq                                 uint16
	pendingCfg                              []byte
	partID                                  uint32
	partCount, partNext                     uint16
	partKind                                byte
	part                                    []byte
	firstKey                                bool
	rate                                    *rateWindow // the rate report's window
}

func create(name string) *os.File {
	if *outDir == "" {
		return nil
	}
	f, err := os.Create(filepath.Join(*outDir, name))
	if err != nil {
		fail("create %s: %v", name, err)
	}
	return f
}

func put(f *os.File, b []byte) {
	if f != nil {
		if _, err := f.Write(b); err != nil {
			fail("write %s: %v", f.Name(), err)
		}
	}
}

func (m *media) sequence(seq uint16) {
	if m.haveSeq && seq != m.nextSeq {
		m.seqGaps++
	}
	m.haveSeq, m.nextSeq = true, seq+1
}

// The message without its timestamp prefix, the stamp as an index column and its value (0 unstamped).
func splitTimestamp(msg []byte, stamped bool) ([]byte, string, uint64) {
	if !stamped {
		return msg, "", 0
	}
	if len(msg) < 8 {
		fail("timestamped media message of %d bytes", len(msg))
	}
	v := binary.BigEndian.Uint64(msg)
	return msg[8:], " " + strconv.FormatUint(v, 10), v
}

func (m *media) videoMessage(msg []byte, key, stamped bool, seq uint16, readUs int64) {
	au, ts, stamp := splitTimestamp(msg, stamped)
	all := append(append([]byte(nil), m.pendingCfg...), au...)
	if m.rate != nil {
		at := readUs
		if at == 0 {
			at = monotonicMicros()
		}
		m.rate.unit(at, len(all), stamp)
	}
	sum := sha256.Sum256(all)
	put(m.videoH264, all)
	k := 0
	if key {
		k = 1
		m.keyframes++
	}
	put(m.videoIdx, []byte(fmt.Sprintf("%d %d %d %d %x%s\n", m.video, len(m.pendingCfg), len(au), k, sum, ts)))
	put(m.videoRecv, []byte(fmt.Sprintf("%d %d\n", m.video, readUs)))
	m.pendingCfg = nil
	m.video++
	if key && !m.firstKey {
		m.firstKey = true
		say("first-keyframe seq=%d bytes=%d", seq, len(au))
		if *recvTimes {
			say("first-picture monotonic_us=%d parameter-sets=%v", readUs, hasParameterSets(all))
		}
	}
}

// Whether an Annex B access unit carries a sequence and a picture parameter set (NAL
// types 7 and 8), so that a decoder starting with it can decode it.
func hasParameterSets(au []byte) bool {
	sps, pps := false, false
	for i := 0; i+3 < len(au); i++ {
		if au[i] == 0 && au[i+1] == 0 && au[i+2] == 1 {
			switch au[i+3] & 0x1f {
			case 7:
				sps = true
			case 8:
				pps = true
			}
			i += 2
		}
	}
	return sps && pps
}

// ADTS header for one raw AAC packet from the AudioSpecificConfig's object type, rate
// index and channel configuration.
func adtsHeader(asc []byte, n int) []byte {
	obj := asc[0] >> 3
	rate := (asc[0]&7)<<1 | asc[1]>>7
	ch := (asc[1] >> 3) & 0xf
	l := n + 7
	return []byte{0xff, 0xf1, (obj-1)<<6 | rate<<2 | ch>>2, (ch&3)<<6 | byte(l>>11), byte(l >> 3), byte(l&7)<<5 | 0x1f, 0xfc}
}

func (m *media) audioPacket(msg []byte, stamped bool) {
	pkt, ts, _ := splitTimestamp(msg, stamped)
	sum := sha256.Sum256(pkt)
	put(m.audioRaw, pkt)
	put(m.audioIdx, []byte(fmt.Sprintf("%d %d %x%s\n", m.audio, len(pkt), sum, ts)))
	if len(m.asc) >= 2 {
		put(m.adts, adtsHeader(m.asc, len(pkt)))
		put(m.adts, pkt)
	}
	m.audio++
}

func (m *media) frame(c *channel, f frame) {
	if f.flags&0x0C != 0x0C {
		fail("media frame opcode %d with flags 0x%02x is not sealed", f.op, f.flags)
	}
	pt := c.open(f.payload)
	m.sequence(f.seq)
	switch {
	case f.flags == 0x0D:
		if f.op == opVideo {
			m.pendingCfg = append(m.pendingCfg, pt...)
			m.videoCfg++
		} else {
			m.asc = append([]byte(nil), pt...)
			m.audioCfg++
			if *outDir != "" {
				os.WriteFile(filepath.Join(*outDir, "audio.asc"), pt, 0644)
			}
		}
	case f.flags&0x10 != 0:
		if f.op != opVideo {
			fail("fragment on opcode %d", f.op)
		}
		if len(pt) < 10 {
			fail("fragment of %d bytes", len(pt))
		}
		id := binary.BigEndian.Uint32(pt)
		idx, count, kind := binary.BigEndian.Uint16(pt[4:]), binary.BigEndian.Uint16(pt[6:]), pt[8]
		if idx == 0 {
			if m.part != nil {
				m.lost++
			}
			m.part, m.partID, m.partCount, m.partNext, m.partKind = nil, id, count, 0, kind
		}
		if m.partCount == 0 || id != m.partID || idx != m.partNext || count != m.partCount || kind != m.partKind {
			m.lost++
			m.part, m.partCount = nil, 0
			return
		}
		if kind&0x02 != f.flags&0x02 || f.flags&0x20 != 0 {
			fail("fragment flags 0x%02x disagree with kind 0x%02x", f.flags, kind)
		}
		m.part = append(m.part, pt[9:]...)
		m.partNext++
		if idx+1 < count && len(pt)-9 != fragData {
			fail("fragment %d of %d carries %d bytes", idx, count, len(pt)-9)
		}
		if m.partNext == count {
			m.fragmented++
			m.videoMessage(m.part, kind&0x02 != 0, kind&0x20 != 0, f.seq, f.readUs)
			m.part, m.partCount = nil, 0
		}
	case f.op == opVideo:
		m.videoMessage(pt, f.flags&0x02 != 0, f.flags&0x20 != 0, f.seq, f.readUs)
	default:
		m.audioPacket(pt, f.flags&0x20 != 0)
	}
}

func (m *media) summary(c *channel) string {
	return fmt.Sprintf("video=%d keyframes=%d fragmented=%d video-config=%d audio=%d audio-config=%d seq-gaps=%d nonce-skips=%d lost-messages=%d rate-reports=%d",
		m.video, m.keyframes, m.fragmented, m.videoCfg, m.audio, m.audioCfg, m.seqGaps, c.skips, m.lost, m.rate.count())
}

func main() {
	flag.Parse()
	if *recvTimes {
		say("clock monotonic_us=%d", monotonicMicros())
	}
	deadline := time.Now().Add(time.Duration(*timeout * float64(time.Second)))
	listed := 0                   // outputs in the newest display list
	earlySealed := map[byte]int{} // with -skip-early-sealed: sealed frames before the handshake, by opcode
	var qr qrPayload
	var hostKey []byte
	if *qrPath != "" {
		text, err := os.ReadFile(*qrPath)
		if err != nil {
			fail("read QR payload: %v", err)
		}
		if err := json.Unmarshal(text, &qr); err != nil {
			fail("QR payload: %v", err)
		}
		if hostKey, err = base64.StdEncoding.DecodeString(qr.K); err != nil || len(hostKey) != 32 {
			fail("QR payload key %q is not 32 bytes of Base64", qr.K)
		}
		if qr.V != 4 || len(qr.C) != 6 || qr.D == "" {
			fail("QR payload %s lacks its version, code or device id", text)
		}
		say("qr device=%s code=%s key=%s lan=%s", qr.D, qr.C, qr.K, qr.L)
	}
	target := *url
	if target == "" {
		target = qr.L
	}
	if target == "" {
		fail("no URL: give -url or a QR payload with \"l\"")
	}
	if *doPair && *qrPath == "" {
		fail("-pair needs -qr")
	}
	if *sessionID != "" {
		if *doPair {
			fail("-pair and -session-id: pair over the LAN first, then view through the relay")
		}
		// The relay learns which session the viewer asks for, and for which client, from
		// the query of the viewer's leg.
		u, err := neturl.Parse(target)
		if err != nil {
			fail("URL %q: %v", target, err)
		}
		q := u.Query()
		q.Set("session", *sessionID)
		q.Set("client", *clientID)
		u.RawQuery = q.Encode()
		target = u.String()
	}
	inputs := parseInput(*inputSpec)
	suite := noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashSHA256)
	static := loadOrMakeKey(suite)

	conn, timed := dial(target)
	conn.SetReadDeadline(deadline)
	l := &link{ws: conn, timed: timed}
	say("connected url=%s", target)

	// Plaintext exchange until the frame with the wanted opcode arrives; 81 and 80 are
	// reported on the way, a session end or a close ends the run.
	expect := func(op byte) frame {
		for {
			f, closed, code := l.read()
			if closed {
				fail("connection closed (code %d) while waiting for opcode %d", code, op)
			}
			if f.flags != 0 {
				if *skipEarly {
					earlySealed[f.op]++
					continue
				}
				fail("sealed frame opcode %d before the handshake", f.op)
			}
			a, err := mpArray(f.payload)
			switch f.op {
			case opParams:
				if err != nil || len(a) != 13 {
					fail("session parameters malformed (%v, %d elements)", err, len(a))
				}
				codec, _ := elemString(a, 2)
				caps, _ := elemUint(a, 7)
				ver, _ := elemString(a, 9)
				say("params codec=%s caps=%d version=%s", codec, caps, ver)
			case opTopology:
				w, _ := elemUint(a, 0)
				h, _ := elemUint(a, 1)
				n, _ := elemUint(a, 2)
				listed = int(n)
				say("topology width=%d height=%d outputs=%d", w, h, n)
			case opSessionEnd:
				r, _ := elemString(a, 0)
				lan, _ := elemBool(a, 1)
				fail("session ended by the host (%s, lan=%v) while waiting for opcode %d", r, lan, op)
			}
			if f.op == op {
				if err != nil {
					fail("opcode %d payload: %v", op, err)
				}
				return f
			}
		}
	}

	if *doPair {
		l.control(opPairConfirm, *clientID, static.Public, qr.C, nil, nil, *name, *method)
		a, _ := mpArray(expect(opPairingOffer).payload)
		dev, _ := elemString(a, 0)
		host, _ := elemString(a, 1)
		plat, _ := elemString(a, 2)
		key, ok := a[3].([]byte)
		if len(a) < 4 || !ok {
			fail("pairing result without a binary key")
		}
		if dev != qr.D {
			fail("pairing result names device %q, the QR payload %q", dev, qr.D)
		}
		if !bytes.Equal(key, hostKey) {
			fail("pairing result key %x differs from the QR payload's %x", key, hostKey)
		}
		if len(a) != 4 {
			fail("pairing result has %d elements, not 4", len(a))
		}
		say("paired device=%s host=%s platform=%s key-match=true sas=%s", dev, host, plat, sas(static.Public, key))
		if *pairOnly {
			l.closeNormally()
			return
		}
	}

	sid := *sessionID
	if sid != "" {
		say("relay-session id=%s client=%s", sid, *clientID)
		if *recvTimes {
			say("session-request monotonic_us=%d", monotonicMicros())
		}
	} else {
		l.control(opLanAuth, *clientID)
		a, _ := mpArray(expect(opLanAuthReply).payload)
		ok, _ := elemBool(a, 0)
		if !ok {
			detail, _ := elemString(a, 1)
			fail("lan auth refused: %s", detail)
		}
		if len(a) != 2 || a[1] != nil {
			fail("lan auth reply %v is not [true, nil]", a)
		}
		say("lan-auth accepted")
		const echo = "e2e-session-request"
		if *recvTimes {
			say("session-request monotonic_us=%d", monotonicMicros())
		}
		if *viewOnly {
			l.control(opSessionReq, echo, true)
		} else {
			l.control(opSessionReq, echo)
		}
		a, _ = mpArray(expect(opSessionReply).payload)
		sid, _ = elemString(a, 0)
		e, _ := elemString(a, 1)
		if len(sid) != 36 || e != echo {
			fail("session reply %v does not carry a session id and the echo", a)
		}
		say("session id=%s echo=%s", sid, e)
	}

	hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeXX, Initiator: true, StaticKeypair: static})
	if err != nil {
		fail("handshake state: %v", err)
	}
	msg1, _, _, err := hs.WriteMessage(nil, nil)
	if err != nil {
		fail("handshake write 1: %v", err)
	}
	l.control(opHandshake, sid, msg1)
	var reply []byte
	for reply == nil {
		a, _ := mpArray(expect(opHandshake).payload)
		s, _ := elemString(a, 0)
		if s != sid {
			continue
		}
		if reply, _ = elemBytes(a, 1); reply == nil {
			fail("handshake reply without a message")
		}
	}
	if _, _, _, err = hs.ReadMessage(nil, reply); err != nil {
		fail("handshake read 2: %v", err)
	}
	if hostKey != nil && !bytes.Equal(hs.PeerStatic(), hostKey) {
		fail("host static key %x is not the QR payload's %x", hs.PeerStatic(), hostKey)
	}
	msg3, cs1, cs2, err := hs.WriteMessage(nil, nil)
	if err != nil || cs1 == nil {
		fail("handshake write 3: %v", err)
	}
	l.control(opHandshake, sid, msg3)
	c := &channel{send: cs1.Cipher(), recv: cs2.Cipher()}
	say("handshake complete host-static-match=%v", hostKey != nil)
	if *skipEarly {
		total, ops := 0, []string{}
		for op, n := range earlySealed {
			total += n
			ops = append(ops, fmt.Sprintf("%d:%d", op, n))
		}
		sort.Strings(ops)
		say("early-sealed frames=%d opcodes=%s", total, strings.Join(ops, ","))
	}
	started := time.Now()

	var frag interface{} = !*noFrag
	var fileCaps uint8
	if *clipCaps {
		fileCaps = 0x01
	}
	if *filesCmd != "" {
		fileCaps |= 0x02
	}
	l.control(opCapabilities, "kelvara-e2e-viewer", *viewOnly, []interface{}{"h264"}, false, frag, *timestamps, *clipCaps, "linux", false, "wired", nil, fileCaps)
	say("capabilities sent")
	if *endSession != "" {
		l.control(opSessionEnd, *endSession)
		say("session-end sent text=%s", *endSession)
	}
	if *keepAlive > 0 {
		go func() {
			for range time.Tick(time.Duration(*keepAlive * float64(time.Second))) {
				// A keep-alive after the close is not an error of the run: its result is not checked.
				l.mu.Lock()
				l.ws.WriteMessage(websocket.BinaryMessage, encodeFrame(opKeepAlive, 0, 0, mpEncode([]interface{}{})))
				l.mu.Unlock()
			}
		}()
	}

	if *outDir != "" {
		os.MkdirAll(*outDir, 0755)
	}
	m := &media{videoH264: create("video.h264"), videoIdx: create("video.idx"), audioRaw: create("audio.raw"),
		audioIdx: create("audio.idx"), adts: create("audio.adts"), rate: newRateWindow(monotonicMicros())}
	if *recvTimes {
		m.videoRecv = create("video.recv")
	}
	inputsSent, done, selectSent := false, false, false
	sealed := func(op byte, payload []byte) {
		sealMu.Lock()
		defer sealMu.Unlock()
		l.send(op, 0x0C, c.seal(payload))
	}
	m.rate.run(func(payload []byte) {
		sealMu.Lock()
		defer sealMu.Unlock()
		l.mu.Lock()
		defer l.mu.Unlock()
		if !l.closed {
			// A failed write means the connection broke: the read loop reports that.
			l.ws.WriteMessage(websocket.BinaryMessage, encodeFrame(opRateReport, 0x0C, 0, c.seal(payload)))
		}
	})
	board := newClip(sid, sealed)
	startPings(l, c)
	startPointerStream(l, c)
	var files *filePeer
	// Closes the files; media that comes later is counted but no longer written.
	finish := func() {
		for _, f := range []*os.File{m.videoH264, m.videoIdx, m.videoRecv, m.audioRaw, m.audioIdx, m.adts} {
			if f != nil {
				f.Close()
			}
		}
		m.videoH264, m.videoIdx, m.videoRecv, m.audioRaw, m.audioIdx, m.adts = nil, nil, nil, nil, nil, nil
	}
	for {
		slowRead()
		f, closed, code := l.read()
		if closed {
			finish()
			if !done {
				say("media %s", m.summary(c))
			}
			say("closed code=%d", code)
			if *until != "close" {
				fail("the host closed the connection before the run's end")
			}
			return
		}
		switch {
		case f.op == opVideo || f.op == opAudio:
			m.frame(c, f)
			m.rate.noteSkips(c.skips)
		case f.flags&0x0C == 0x0C:
			pt := c.open(f.payload) // other session messages: opened (nonces stay in step)
			if f.op == opClockPong {
				atomic.AddInt64(&pongsSeen, 1)
			}
			// Without -clipboard, blob messages are the file program's alone.
			if !(*filesCmd != "" && !*clipCaps && f.op >= opBlobOffer && f.op <= opBlobCancel) {
				board.message(f.op, pt)
			}
			files.message(f.op, pt)
		case f.op == opTopology && f.flags == 0:
			a, err := mpArray(f.payload)
			if err != nil || len(a) < 6 {
				fail("display list malformed (%v, %d elements)", err, len(a))
			}
			w, _ := elemUint(a, 0)
			h, _ := elemUint(a, 1)
			n, _ := elemUint(a, 2)
			if len(a) != int(2*n)+6 {
				fail("display list of %d outputs has %d elements", n, len(a))
			}
			labels := make([]string, 0, n)
			for i := 0; i < int(n); i++ {
				l, _ := elemString(a, 3+2*i)
				labels = append(labels, l)
			}
			sel, _ := elemUint(a, 3+2*int(n))
			listed = int(n)
			say("display-list width=%d height=%d outputs=%d selected=%d labels=%s", w, h, n, sel, strings.Join(labels, "|"))
		case f.op == opSessionEnd:
			a, _ := mpArray(f.payload)
			r, _ := elemString(a, 0)
			lan, _ := elemBool(a, 1)
			finish()
			if !done {
				say("media %s", m.summary(c))
			}
			say("session-end text=%s lan=%v", r, lan)
			if *until == "close" {
				continue
			}
			if *until != "end" {
				fail("the host ended the session before the run's end")
			}
			l.closeNormally()
			return
		}
		if m.firstKey && !inputsSent {
			keys, ptrs := 0, 0
			for _, e := range inputs {
				sealed(e.op, e.payload)
				if e.op == opKey {
					keys++
				} else {
					ptrs++
				}
			}
			inputsSent = true
			say("input sent keys=%d pointers=%d", keys, ptrs)
			board.start()
			files = startFilePeer(sid, sealed)
		}
		if m.firstKey && *selectDisp >= 0 && !selectSent && listed > *selectDisp {
			sealed(opSelect, mpEncode([]interface{}{uint64(*selectDisp)}))
			selectSent = true
			say("select sent index=%d", *selectDisp)
		}
		stopped := true
		if *stopFile != "" {
			_, err := os.Stat(*stopFile)
			stopped = err == nil
		}
		if !done && inputsSent && stopped && board.done() && files.done() && m.video >= *wantVideo && m.audio >= *wantAudio && time.Since(started).Seconds() >= *wantSecs {
			done = true
			say("media %s", m.summary(c))
			clockSummary()
			say("media-done")
			if *until == "media" {
				finish()
				l.closeNormally()
				return
			}
			finish()
		}
	}
}
