// recovery-standin: the relay's recovery service for the host's enrolment tests, built on
// net/http (TLS) and flynn/noise (the IK responder).
//
// Usage: recovery-standin -cert C -key K -log L -mode M
// Prints the port it listens on (127.0.0.1) and then its static public key (standard
// Base64). GET /api/v1/recovery answers a challenge as a JSON string; POST reads the IK
// enrolment, logs its snapshot and answers the IK reply carrying the receipt
// {"epoch": <the snapshot's epoch>, "token": "token-<n>"}. Every request goes to the log
// as one JSON line. Modes script the faults: ok, 503 (the challenge), empty-token,
// wrong-epoch, big (a 60,001-byte enrolment answer), stall (the challenge never answers),
// redirect (the challenge answers 302).
package main

import (
	"crypto/rand"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"time"

	"github.com/flynn/noise"
)

var (
	logMu   sync.Mutex
	logFile *os.File
	rounds  int
)

func logEvent(ev map[string]interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	b, _ := json.Marshal(ev)
	logFile.Write(append(b, '\n'))
}

func headers(r *http.Request) map[string]string {
	h := map[string]string{}
	for k, v := range r.Header {
		h[k] = v[0]
	}
	return h
}

func main() {
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	logPath := flag.String("log", "", "log file")
	mode := flag.String("mode", "ok", "scripted behaviour")
	flag.Parse()

	var err error
	logFile, err = os.OpenFile(*logPath, os.O_CREATE|os.O_APPEND|os.O_WRONLY, 0o644)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	suite := noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashSHA256)
	static, err := noise.DH25519.GenerateKeypair(rand.Reader)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/api/v1/recovery", func(w http.ResponseWriter, r *http.Request) {
		ev := map[string]interface{}{"event": r.Method, "host_id": r.URL.Query().Get("host_id"),
			"query": r.URL.RawQuery, "headers": headers(r)}
		if r.Method == http.MethodGet {
			logEvent(ev)
			switch *mode {
			case "503":
				http.Error(w, "unavailable", http.StatusServiceUnavailable)
				return
			case "stall":
				time.Sleep(time.Hour)
				return
			case "redirect":
				http.Redirect(w, r, "/elsewhere", http.StatusFound)
				return
			}
			logMu.Lock()
			rounds++
			n := rounds
			logMu.Unlock()
			fmt.Fprintf(w, " \"challenge-%d\"\n", n)
			return
		}
		body, _ := io.ReadAll(r.Body)
		ev["bytes"] = len(body)
		hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeIK,
			Initiator: false, Prologue: []byte("kelvara recovery enrollment v1"), StaticKeypair: static})
		if err != nil {
			http.Error(w, err.Error(), 500)
			return
		}
		payload, _, _, err := hs.ReadMessage(nil, body)
		if err != nil {
			ev["error"] = err.Error()
			logEvent(ev)
			http.Error(w, err.Error(), 400)
			return
		}
		ev["snapshot"] = string(payload)
		ev["initiator_static"] = base64.StdEncoding.EncodeToString(hs.PeerStatic())
		logEvent(ev)
		var snap struct {
			Epoch uint64 `json:"epoch"`
		}
		json.Unmarshal(payload, &snap)
		epoch := snap.Epoch
		token := fmt.Sprintf("token-%d", epoch)
		switch *mode {
		case "empty-token":
			token = ""
		case "wrong-epoch":
			epoch++
		}
		receipt, _ := json.Marshal(map[string]interface{}{"epoch": epoch, "token": token})
		reply, _, _, err := hs.WriteMessage(nil, receipt)
		if err != nil {
			http.Error(w, err.Error(), 500)
			return
		}
		if *mode == "big" {
			reply = append(reply, make([]byte, 60001-len(reply))...)
		}
		w.Header().Set("content-type", "application/octet-stream")
		w.Write(reply)
	})

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	fmt.Println(base64.StdEncoding.EncodeToString(static.Public))
	os.Stdout.Sync()
	srv := &http.Server{Handler: mux}
	if err := srv.ServeTLS(ln, *cert, *key); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
