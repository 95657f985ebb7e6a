// noise-viewer: an independent viewer for tests, built on flynn/noise. It speaks over its
// standard input and output in frames of an 8-byte header (opcode, flags, big-endian
// sequence, big-endian payload length) followed by the payload.
//
// Mode "xx": the viewer is the XX initiator against the host's responder. Mode "ik": the
// viewer is the IK responder (with a prologue) against the host's initiator. With
// -static-private the viewer uses that static key (the same viewer on a new connection).
//
// Frames the viewer sends: 'K' its static public key (first of all), 32 handshake
// messages, 'H' the handshake hash once the handshake is done, 'R' a sealed report for
// every whole message it received (fragments reassembled), 'D' sealed data on request,
// 'E' an error text just before it exits with status 1.
//
// With -dump FILE every whole message it received is also appended to FILE as its
// opcode, outer flags and kind byte, a 4-byte big-endian length and the plaintext.
//
// Frames it takes after the handshake: plaintext commands 'C' ("end", "gap <n>",
// "replay", "send <n>", "seal <opcode> <hex plaintext>") and sealed frames
// (flags 0x04|0x08, 0x10 for a fragment).
package main

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"

	"github.com/flynn/noise"
)

const (
	opHandshake = 32
	maxSkip     = 10000
	fragData    = 65000
)

var (
	in  = bufio.NewReaderSize(os.Stdin, 1<<20)
	out = bufio.NewWriterSize(os.Stdout, 1<<20)
)

type frame struct {
	op, flags byte
	seq       uint16
	payload   []byte
}

func readFrame() (frame, error) {
	var h [8]byte
	if _, err := io.ReadFull(in, h[:]); err != nil {
		return frame{}, err
	}
	n := binary.BigEndian.Uint32(h[4:])
	p := make([]byte, n)
	if _, err := io.ReadFull(in, p); err != nil {
		return frame{}, err
	}
	return frame{h[0], h[1], binary.BigEndian.Uint16(h[2:]), p}, nil
}

var lastSent []byte

var dumpFile *os.File

func dump(op, flags, kind byte, msg []byte) {
	if dumpFile == nil {
		return
	}
	h := []byte{op, flags, kind}
	h = binary.BigEndian.AppendUint32(h, uint32(len(msg)))
	if _, err := dumpFile.Write(append(h, msg...)); err != nil {
		fail("dump: %v", err)
	}
}

func writeFrame(op, flags byte, seq uint16, payload []byte) {
	b := make([]byte, 8+len(payload))
	b[0], b[1] = op, flags
	binary.BigEndian.PutUint16(b[2:], seq)
	binary.BigEndian.PutUint32(b[4:], uint32(len(payload)))
	copy(b[8:], payload)
	lastSent = b
	out.Write(b)
	out.Flush()
}

func fail(format string, args ...interface{}) {
	writeFrame('E', 0, 0, []byte(fmt.Sprintf(format, args...)))
	os.Exit(1)
}

// The v2 channel: every sealed message is its 8-byte big-endian nonce and the ciphertext.
type channel struct {
	send, recv   noise.Cipher
	sendN, nextN uint64
}

func (c *channel) seal(pt []byte) []byte {
	b := make([]byte, 8, 8+len(pt)+16)
	binary.BigEndian.PutUint64(b, c.sendN)
	b = c.send.Encrypt(b, c.sendN, nil, pt)
	c.sendN++
	return b
}

func (c *channel) open(p []byte) ([]byte, uint64) {
	if len(p) < 8 {
		fail("sealed payload shorter than its nonce")
	}
	n := binary.BigEndian.Uint64(p)
	if n < c.nextN || n-c.nextN > maxSkip {
		fail("nonce %d refused, expected %d", n, c.nextN)
	}
	pt, err := c.recv.Decrypt(nil, n, nil, p[8:])
	if err != nil {
		fail("open nonce %d: %v", n, err)
	}
	c.nextN = n + 1
	return pt, n
}

type partial struct {
	id         uint32
	count      uint16
	kind       byte
	next       uint16
	data       []byte
	firstNonce uint64
	firstSeq   uint16
}

// report: op, outer flags, kind, first seq, last seq, message id, count, length,
// sha256, first nonce, last nonce.
func report(c *channel, op, flags, kind byte, firstSeq, lastSeq uint16, id uint32, count uint16, msg []byte, n0, n1 uint64) {
	r := make([]byte, 0, 80)
	r = append(r, op, flags, kind)
	r = binary.BigEndian.AppendUint16(r, firstSeq)
	r = binary.BigEndian.AppendUint16(r, lastSeq)
	r = binary.BigEndian.AppendUint32(r, id)
	r = binary.BigEndian.AppendUint16(r, count)
	r = binary.BigEndian.AppendUint64(r, uint64(len(msg)))
	sum := sha256.Sum256(msg)
	r = append(r, sum[:]...)
	r = binary.BigEndian.AppendUint64(r, n0)
	r = binary.BigEndian.AppendUint64(r, n1)
	writeFrame('R', 0x0C, 0, c.seal(r))
}

func pattern(i int) byte { return byte(i*7%251 + 1) }

func transport(c *channel) {
	var cur *partial
	for {
		f, err := readFrame()
		if err != nil {
			if err == io.EOF {
				os.Exit(0)
			}
			fail("read: %v", err)
		}
		if f.flags == 0 && f.op == 'C' {
			words := strings.Fields(string(f.payload))
			switch {
			case len(words) == 1 && words[0] == "end":
				os.Exit(0)
			case len(words) == 2 && words[0] == "gap":
				k, _ := strconv.ParseUint(words[1], 10, 64)
				c.sendN += k
				writeFrame('D', 0x0C, 0, c.seal([]byte("after-gap")))
			case len(words) == 1 && words[0] == "replay":
				out.Write(lastSent)
				out.Flush()
			case len(words) == 3 && words[0] == "seal":
				// "seal <opcode> <hex plaintext>": one sealed frame with that opcode.
				op, err := strconv.ParseUint(words[1], 10, 8)
				if err != nil {
					fail("bad seal opcode %q", words[1])
				}
				pt, err := hex.DecodeString(words[2])
				if err != nil {
					fail("bad seal plaintext")
				}
				writeFrame(byte(op), 0x0C, 0, c.seal(pt))
			case len(words) == 2 && words[0] == "send":
				k, _ := strconv.Atoi(words[1])
				msg := make([]byte, k)
				for i := range msg {
					msg[i] = pattern(i)
				}
				writeFrame('D', 0x0C, 0, c.seal(msg))
			default:
				fail("unknown command %q", f.payload)
			}
			continue
		}
		if f.flags&0x0C != 0x0C {
			fail("frame op %d flags %#x is not encrypted-v2", f.op, f.flags)
		}
		pt, n := c.open(f.payload)
		if f.flags&0x10 == 0 {
			if cur != nil {
				fail("single message inside fragments of message %d", cur.id)
			}
			dump(f.op, f.flags, 0, pt)
			report(c, f.op, f.flags, 0, f.seq, f.seq, 0, 1, pt, n, n)
			continue
		}
		if len(pt) < 9 {
			fail("fragment shorter than its header")
		}
		id := binary.BigEndian.Uint32(pt)
		index := binary.BigEndian.Uint16(pt[4:])
		count := binary.BigEndian.Uint16(pt[6:])
		kind := pt[8]
		data := pt[9:]
		if index == 0 {
			if cur != nil {
				fail("message %d started before message %d ended", id, cur.id)
			}
			cur = &partial{id: id, count: count, kind: kind, firstNonce: n, firstSeq: f.seq}
		}
		if cur == nil || cur.id != id || cur.count != count || cur.kind != kind || cur.next != index {
			fail("fragment %d/%d of message %d out of order", index, count, id)
		}
		if len(data) == 0 || len(data) > fragData || (index+1 < count && len(data) != fragData) {
			fail("fragment %d/%d carries %d bytes", index, count, len(data))
		}
		cur.data = append(cur.data, data...)
		cur.next++
		if cur.next == cur.count {
			dump(f.op, f.flags, cur.kind, cur.data)
			report(c, f.op, f.flags, cur.kind, cur.firstSeq, f.seq, cur.id, cur.count, cur.data, cur.firstNonce, n)
			cur = nil
		}
	}
}

func cipherOf(cs *noise.CipherState) noise.Cipher { return cs.Cipher() }

func main() {
	mode := flag.String("mode", "xx", "xx or ik")
	hostKeyHex := flag.String("host-key", "", "the host's static public key (hex)")
	prologueHex := flag.String("prologue", "", "the IK prologue (hex)")
	staticHex := flag.String("static-private", "", "the viewer's static private key (hex); a fresh one when empty")
	dumpPath := flag.String("dump", "", "append every whole received message to this file")
	flag.Parse()
	if *dumpPath != "" {
		f, err := os.OpenFile(*dumpPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			fail("dump: %v", err)
		}
		dumpFile = f
	}
	hostKey, err := hex.DecodeString(*hostKeyHex)
	if err != nil || len(hostKey) != 32 {
		fail("bad -host-key")
	}
	prologue, err := hex.DecodeString(*prologueHex)
	if err != nil {
		fail("bad -prologue")
	}
	suite := noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashSHA256)
	var rng io.Reader // nil: the suite's own random source
	if *staticHex != "" {
		priv, err := hex.DecodeString(*staticHex)
		if err != nil || len(priv) != 32 {
			fail("bad -static-private")
		}
		rng = bytes.NewReader(priv)
	}
	static, err := suite.GenerateKeypair(rng)
	if err != nil {
		fail("keygen: %v", err)
	}
	writeFrame('K', 0, 0, static.Public)

	switch *mode {
	case "xx":
		hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeXX,
			Initiator: true, StaticKeypair: static})
		if err != nil {
			fail("handshake state: %v", err)
		}
		m1, _, _, err := hs.WriteMessage(nil, nil)
		if err != nil {
			fail("write 1: %v", err)
		}
		writeFrame(opHandshake, 0, 0, m1)
		f, err := readFrame()
		if err != nil || f.op != opHandshake {
			fail("expected the host's handshake reply")
		}
		if _, _, _, err := hs.ReadMessage(nil, f.payload); err != nil {
			fail("read 2: %v", err)
		}
		if hex.EncodeToString(hs.PeerStatic()) != hex.EncodeToString(hostKey) {
			fail("host static key %x is not the expected one", hs.PeerStatic())
		}
		m3, cs1, cs2, err := hs.WriteMessage(nil, nil)
		if err != nil || cs1 == nil {
			fail("write 3: %v", err)
		}
		writeFrame(opHandshake, 0, 0, m3)
		writeFrame('H', 0, 0, hs.ChannelBinding())
		transport(&channel{send: cipherOf(cs1), recv: cipherOf(cs2)})
	case "ik":
		hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeIK,
			Initiator: false, StaticKeypair: static, Prologue: prologue})
		if err != nil {
			fail("handshake state: %v", err)
		}
		f, err := readFrame()
		if err != nil || f.op != opHandshake {
			fail("expected the host's first IK message")
		}
		payload, _, _, err := hs.ReadMessage(nil, f.payload)
		if err != nil {
			fail("read 1: %v", err)
		}
		if hex.EncodeToString(hs.PeerStatic()) != hex.EncodeToString(hostKey) {
			fail("host static key %x is not the expected one", hs.PeerStatic())
		}
		m2, cs1, cs2, err := hs.WriteMessage(nil, append([]byte("receipt for "), payload...))
		if err != nil || cs1 == nil {
			fail("write 2: %v", err)
		}
		writeFrame(opHandshake, 0, 0, m2)
		writeFrame('H', 0, 0, hs.ChannelBinding())
		transport(&channel{send: cipherOf(cs2), recv: cipherOf(cs1)})
	default:
		fail("unknown mode %q", *mode)
	}
}
