// The file service through a helper program: with -files, the viewer announces that it
// takes files (capability byte 0x02) and, once the first keyframe came, starts the command
// (with "{sid}" replaced by the session id) and relays the session's file-system and blob
// messages between the host and the program's standard input and output, each as an
// 8-byte header (opcode, flags, big-endian sequence, big-endian payload length) and the
// opened payload, as tests/peers/file_viewer.py speaks them. media-done waits until the
// program ended; its status is reported:
//
//	files exit=N
package main

import (
	"encoding/binary"
	"flag"
	"io"
	"os"
	"os/exec"
	"strings"
	"sync"
)

var filesCmd = flag.String("files", "", "run this shell command as the viewer's file side ({sid}: the session id) once the first keyframe came; media-done waits for it")

// Seals and sends one session message; the file program's relay and the main loop share it.
var sealMu sync.Mutex

type filePeer struct {
	in     io.WriteCloser
	exited chan int
	status int
	over   bool
}

func isFileOp(op byte) bool { return op >= 'B' && op <= '^' }

// Starts the program; nil without -files.
func startFilePeer(sid string, send func(op byte, payload []byte)) *filePeer {
	if *filesCmd == "" {
		return nil
	}
	cmd := exec.Command("/bin/sh", "-c", strings.ReplaceAll(*filesCmd, "{sid}", sid))
	cmd.Stderr = os.Stderr
	in, err := cmd.StdinPipe()
	if err != nil {
		fail("file program stdin: %v", err)
	}
	out, err := cmd.StdoutPipe()
	if err != nil {
		fail("file program stdout: %v", err)
	}
	if err := cmd.Start(); err != nil {
		fail("start the file program: %v", err)
	}
	p := &filePeer{in: in, exited: make(chan int, 1)}
	go func() {
		head := make([]byte, 8)
		for {
			if _, err := io.ReadFull(out, head); err != nil {
				break
			}
			payload := make([]byte, binary.BigEndian.Uint32(head[4:]))
			if _, err := io.ReadFull(out, payload); err != nil {
				break
			}
			send(head[0], payload)
		}
		status := 0
		if err := cmd.Wait(); err != nil {
			status = 1
			if ee, ok := err.(*exec.ExitError); ok {
				status = ee.ExitCode()
			}
		}
		p.exited <- status
	}()
	return p
}

// Hands a message of the host to the program (file-system and blob opcodes only).
func (p *filePeer) message(op byte, pt []byte) {
	if p == nil || p.over || !isFileOp(op) {
		return
	}
	// A program that has stopped reading ends the relay for it, not the run.
	p.in.Write(encodeFrame(op, 0, 0, pt))
}

// Whether the program has ended (always, without -files); reports its status once.
func (p *filePeer) done() bool {
	if p == nil {
		return true
	}
	if !p.over {
		select {
		case p.status = <-p.exited:
			p.over = true
			p.in.Close()
			say("files exit=%d", p.status)
		default:
		}
	}
	return p.over
}
