// The viewer's clipboard: the clipboard text message ('@') both ways and clipboard images
// over the blob messages ('B' offer, 'C' offer response, 'D' chunk, 'E' ack, 'F' verdict,
// 'G' cancel), written from the wire layout, not from the host's code.
//
// Lines it prints:
//
//	clipboard-text text=QUOTED sensitive=true|false       (a '@' from the host)
//	clipboard-text-sent                                    (-clip-text went out)
//	image-offer xfer=N bytes=N chunk=N sensitive=B         (the host offers an image)
//	image-received xfer=N bytes=N sha256-ok=B file=PATH    (all chunks in; the verdict went out)
//	image-sent xfer=N ok=B reason=QUOTED                   (the host's verdict on -send-image)
//	image-declined xfer=N reason=QUOTED                    (the host declined -send-image)
//	blob-cancel xfer=N code=N reason=QUOTED                (a 'G' from the host)
package main

import (
	"bytes"
	"crypto/sha256"
	"flag"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

const (
	opClipText     = '@'
	opBlobOffer    = 'B'
	opBlobResponse = 'C'
	opBlobChunk    = 'D'
	opBlobAck      = 'E'
	opBlobVerdict  = 'F'
	opBlobCancel   = 'G'
	blobClipboard  = 1
	imageChunk     = 64000
)

var (
	clipCaps      = flag.Bool("clipboard", false, "announce clipboard text and clipboard images (capability byte 0x01)")
	clipText      = flag.String("clip-text", "", "send this clipboard text ('@') once the first keyframe, -texts and -images are in")
	clipSensitive = flag.Bool("clip-sensitive", false, "mark -clip-text and -send-image sensitive")
	sendImage     = flag.String("send-image", "", "offer this PNG file as a clipboard image (transfer number -image-xfer) once the first keyframe, -texts and -images are in")
	imageXfer     = flag.Uint64("image-xfer", 1, "the transfer number of -send-image")
	corruptChunk  = flag.Int("corrupt-chunk", -1, "flip one byte of this chunk of -send-image after the digest was taken")
	wantImages    = flag.Int("images", 0, "clipboard images to receive from the host before media-done")
	wantTexts     = flag.Int("texts", 0, "clipboard texts to receive from the host before media-done")
	clipLinger    = flag.Float64("clip-linger", 3, "seconds to stay after sending -clip-text or -send-image's verdict (an echo would show)")
)

// What the viewer holds of the clipboard traffic.
type clip struct {
	sid       string
	texts     int
	images    int // received from the host
	started   bool
	sent      bool      // -clip-text and -send-image went out
	finished  time.Time // when what we sent was through (the text sent, the image's verdict in)
	verdict   bool
	inbound   map[uint64]*incoming
	outbound  []byte
	outSHA    [32]byte
	outSent   bool
	sendQueue func(op byte, payload []byte)
}

type incoming struct {
	size, chunk uint64
	digest      []byte
	chunks      map[uint64][]byte
}

func newClip(sid string, send func(op byte, payload []byte)) *clip {
	return &clip{sid: sid, inbound: map[uint64]*incoming{}, sendQueue: send}
}

// After the first keyframe: from then on, what the command line sends goes once the
// wanted texts and images came in.
func (c *clip) start() {
	c.started = true
	c.maybeSend()
}

func (c *clip) maybeSend() {
	if !c.started || c.sent || c.texts < *wantTexts || c.images < *wantImages {
		return
	}
	c.sent = true
	if *sendImage == "" {
		c.finished = time.Now()
	}
	if *clipText != "" {
		elems := []interface{}{c.sid, *clipText}
		if *clipSensitive {
			elems = append(elems, "sensitive")
		}
		c.sendQueue(opClipText, mpEncode(elems))
		say("clipboard-text-sent")
	}
	if *sendImage != "" {
		data, err := os.ReadFile(*sendImage)
		if err != nil {
			fail("read %s: %v", *sendImage, err)
		}
		c.outbound = data
		c.outSHA = sha256.Sum256(data)
		offer := []interface{}{c.sid, *imageXfer, uint8(blobClipboard), "clipboard.png", "image/png", uint64(len(data)),
			c.outSHA[:], uint64(imageChunk), "", "", *clipSensitive}
		c.sendQueue(opBlobOffer, mpEncode(offer))
	}
}

func (c *clip) done() bool {
	if !c.sent || (*sendImage != "" && !c.verdict) {
		return false
	}
	if *clipText == "" && *sendImage == "" {
		return true
	}
	return time.Since(c.finished).Seconds() >= *clipLinger
}

// Handles one opened session message; false when it is not a clipboard message.
func (c *clip) message(op byte, pt []byte) bool {
	a, err := mpArray(pt)
	if op == opClipText {
		if err != nil {
			fail("clipboard text: %v", err)
		}
		text, _ := elemString(a, 1)
		flags, _ := elemString(a, 2)
		say("clipboard-text text=%s sensitive=%v", strconv.Quote(text), flags == "sensitive")
		c.texts++
		c.maybeSend()
		return true
	}
	if op < opBlobOffer || op > opBlobCancel {
		return false
	}
	if err != nil {
		fail("blob message %c: %v", op, err)
	}
	xfer, _ := elemUint(a, 1)
	switch op {
	case opBlobOffer:
		size, _ := elemUint(a, 5)
		digest, _ := elemBytes(a, 6)
		chunk, _ := elemUint(a, 7)
		sensitive, _ := elemBool(a, 10)
		say("image-offer xfer=%d bytes=%d chunk=%d sensitive=%v", xfer, size, chunk, sensitive)
		if chunk == 0 || len(digest) != 32 {
			fail("offer %d: chunk %d digest %d bytes", xfer, chunk, len(digest))
		}
		c.inbound[xfer] = &incoming{size: size, chunk: chunk, digest: digest, chunks: map[uint64][]byte{}}
		c.sendQueue(opBlobResponse, mpEncode([]interface{}{c.sid, xfer, true, uint64(0), uint16(4), ""}))
	case opBlobChunk:
		in := c.inbound[xfer]
		if in == nil {
			fail("chunk of unknown transfer %d", xfer)
		}
		idx, _ := elemUint(a, 2)
		data, _ := elemBytes(a, 3)
		in.chunks[idx] = append([]byte(nil), data...)
		count := (in.size + in.chunk - 1) / in.chunk
		next := uint64(0)
		for ; next < count; next++ {
			if _, ok := in.chunks[next]; !ok {
				break
			}
		}
		c.sendQueue(opBlobAck, mpEncode([]interface{}{c.sid, xfer, next, []interface{}{}}))
		if next == count {
			var whole []byte
			for i := uint64(0); i < count; i++ {
				whole = append(whole, in.chunks[i]...)
			}
			sum := sha256.Sum256(whole)
			ok := bytes.Equal(sum[:], in.digest) && uint64(len(whole)) == in.size
			reason := ""
			if !ok {
				reason = "verification failed"
			}
			c.sendQueue(opBlobVerdict, mpEncode([]interface{}{c.sid, xfer, ok, reason}))
			name := ""
			if *outDir != "" {
				name = filepath.Join(*outDir, "clipboard-"+strconv.FormatUint(xfer, 10)+".png")
				os.WriteFile(name, whole, 0644)
			}
			delete(c.inbound, xfer)
			say("image-received xfer=%d bytes=%d sha256-ok=%v file=%s", xfer, len(whole), ok, name)
			c.images++
			c.maybeSend()
		}
	case opBlobResponse:
		accepted, _ := elemBool(a, 2)
		if xfer != *imageXfer || c.outbound == nil {
			return true
		}
		if !accepted {
			reason, _ := elemString(a, 5)
			say("image-declined xfer=%d reason=%s", xfer, strconv.Quote(reason))
			c.verdict, c.finished = true, time.Now()
			return true
		}
		if c.outSent {
			return true
		}
		c.outSent = true
		// Small images: every chunk at once (the host's window is 4; images here stay
		// below 4 chunks).
		for i := 0; i*imageChunk < len(c.outbound); i++ {
			end := (i + 1) * imageChunk
			if end > len(c.outbound) {
				end = len(c.outbound)
			}
			data := append([]byte(nil), c.outbound[i*imageChunk:end]...)
			if i == *corruptChunk {
				data[len(data)/2] ^= 0x5A
			}
			c.sendQueue(opBlobChunk, mpEncode([]interface{}{c.sid, xfer, uint64(i), data}))
		}
	case opBlobVerdict:
		ok, _ := elemBool(a, 2)
		reason, _ := elemString(a, 3)
		if xfer == *imageXfer && c.outbound != nil {
			say("image-sent xfer=%d ok=%v reason=%s", xfer, ok, strconv.Quote(reason))
			c.verdict, c.finished = true, time.Now()
		}
	case opBlobCancel:
		code, _ := elemUint(a, 2)
		reason, _ := elemString(a, 3)
		say("blob-cancel xfer=%d code=%d reason=%s", xfer, code, strconv.Quote(reason))
	case opBlobAck:
		// Every chunk went at once: acks need no answer.
	}
	return true
}
