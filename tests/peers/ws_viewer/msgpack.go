package main

// A small MessagePack writer and reader: what the viewer needs of the host's positional
// control messages and of its own input events.

import (
	"encoding/binary"
	"errors"
	"fmt"
	"math"
)

// Values the writer takes: nil, bool, uint64/int/uint8/uint16, float64, string, []byte
// (bin), []interface{} (array).
func mpAppend(b []byte, v interface{}) []byte {
	switch x := v.(type) {
	case nil:
		return append(b, 0xc0)
	case bool:
		if x {
			return append(b, 0xc3)
		}
		return append(b, 0xc2)
	case int:
		if x < 0 {
			panic("negative integers are not written")
		}
		return mpUint(b, uint64(x))
	case uint8:
		return mpUint(b, uint64(x))
	case uint16:
		return mpUint(b, uint64(x))
	case uint64:
		return mpUint(b, x)
	case float64:
		b = append(b, 0xcb)
		return binary.BigEndian.AppendUint64(b, math.Float64bits(x))
	case string:
		n := len(x)
		switch {
		case n < 32:
			b = append(b, 0xa0|byte(n))
		case n < 256:
			b = append(b, 0xd9, byte(n))
		case n < 65536:
			b = append(b, 0xda)
			b = binary.BigEndian.AppendUint16(b, uint16(n))
		default:
			b = append(b, 0xdb)
			b = binary.BigEndian.AppendUint32(b, uint32(n))
		}
		return append(b, x...)
	case []byte:
		n := len(x)
		switch {
		case n < 256:
			b = append(b, 0xc4, byte(n))
		case n < 65536:
			b = append(b, 0xc5)
			b = binary.BigEndian.AppendUint16(b, uint16(n))
		default:
			b = append(b, 0xc6)
			b = binary.BigEndian.AppendUint32(b, uint32(n))
		}
		return append(b, x...)
	case []interface{}:
		n := len(x)
		switch {
		case n < 16:
			b = append(b, 0x90|byte(n))
		case n < 65536:
			b = append(b, 0xdc)
			b = binary.BigEndian.AppendUint16(b, uint16(n))
		default:
			b = append(b, 0xdd)
			b = binary.BigEndian.AppendUint32(b, uint32(n))
		}
		for _, e := range x {
			b = mpAppend(b, e)
		}
		return b
	}
	panic(fmt.Sprintf("msgpack: cannot write %T", v))
}

func mpUint(b []byte, x uint64) []byte {
	switch {
	case x < 128:
		return append(b, byte(x))
	case x < 256:
		return append(b, 0xcc, byte(x))
	case x < 65536:
		b = append(b, 0xcd)
		return binary.BigEndian.AppendUint16(b, uint16(x))
	case x < 1<<32:
		b = append(b, 0xce)
		return binary.BigEndian.AppendUint32(b, uint32(x))
	}
	b = append(b, 0xcf)
	return binary.BigEndian.AppendUint64(b, x)
}

func mpEncode(v interface{}) []byte { return mpAppend(nil, v) }

// The reader's values: nil, bool, int64 (negative), uint64, float64, string (str),
// []byte (bin), []interface{} (array), map[interface{}]interface{} is not needed: maps and
// extensions are read as mpSkipped.
type mpSkipped struct{}

var errShort = errors.New("msgpack: input ends inside a value")

type mpReader struct {
	b     []byte
	off   int
	depth int
}

func (r *mpReader) take(n int) ([]byte, error) {
	if n < 0 || r.off+n > len(r.b) {
		return nil, errShort
	}
	s := r.b[r.off : r.off+n]
	r.off += n
	return s, nil
}

func (r *mpReader) length(n int) (int, error) {
	s, err := r.take(n)
	if err != nil {
		return 0, err
	}
	switch n {
	case 1:
		return int(s[0]), nil
	case 2:
		return int(binary.BigEndian.Uint16(s)), nil
	}
	return int(binary.BigEndian.Uint32(s)), nil
}

func (r *mpReader) value() (interface{}, error) {
	s, err := r.take(1)
	if err != nil {
		return nil, err
	}
	c := s[0]
	switch {
	case c < 0x80:
		return uint64(c), nil
	case c >= 0xe0:
		return int64(int8(c)), nil
	case c&0xf0 == 0x80:
		return r.mapOf(int(c & 0x0f))
	case c&0xf0 == 0x90:
		return r.array(int(c & 0x0f))
	case c&0xe0 == 0xa0:
		return r.str(int(c & 0x1f))
	}
	switch c {
	case 0xc0:
		return nil, nil
	case 0xc2:
		return false, nil
	case 0xc3:
		return true, nil
	case 0xc4, 0xc5, 0xc6:
		n, err := r.length(1 << (c - 0xc4))
		if err != nil {
			return nil, err
		}
		d, err := r.take(n)
		return append([]byte(nil), d...), err
	case 0xca:
		d, err := r.take(4)
		if err != nil {
			return nil, err
		}
		return float64(math.Float32frombits(binary.BigEndian.Uint32(d))), nil
	case 0xcb:
		d, err := r.take(8)
		if err != nil {
			return nil, err
		}
		return math.Float64frombits(binary.BigEndian.Uint64(d)), nil
	case 0xcc, 0xcd, 0xce, 0xcf:
		w := 1 << (c - 0xcc)
		d, err := r.take(w)
		if err != nil {
			return nil, err
		}
		var u uint64
		for _, x := range d {
			u = u<<8 | uint64(x)
		}
		return u, nil
	case 0xd0, 0xd1, 0xd2, 0xd3:
		w := 1 << (c - 0xd0)
		d, err := r.take(w)
		if err != nil {
			return nil, err
		}
		var u uint64
		for _, x := range d {
			u = u<<8 | uint64(x)
		}
		shift := 64 - 8*uint(w)
		v := int64(u<<shift) >> shift
		if v >= 0 {
			return uint64(v), nil
		}
		return v, nil
	case 0xd9, 0xda, 0xdb:
		n, err := r.length(1 << (c - 0xd9))
		if err != nil {
			return nil, err
		}
		return r.str(n)
	case 0xdc, 0xdd:
		n, err := r.length(2 << (c - 0xdc))
		if err != nil {
			return nil, err
		}
		return r.array(n)
	case 0xde, 0xdf:
		n, err := r.length(2 << (c - 0xde))
		if err != nil {
			return nil, err
		}
		return r.mapOf(n)
	case 0xd4, 0xd5, 0xd6, 0xd7, 0xd8:
		_, err := r.take(1 + 1<<(c-0xd4))
		return mpSkipped{}, err
	case 0xc7, 0xc8, 0xc9:
		n, err := r.length(1 << (c - 0xc7))
		if err != nil {
			return nil, err
		}
		_, err = r.take(1 + n)
		return mpSkipped{}, err
	}
	return nil, fmt.Errorf("msgpack: reserved byte 0x%02x", c)
}

func (r *mpReader) str(n int) (interface{}, error) {
	d, err := r.take(n)
	if err != nil {
		return nil, err
	}
	return string(d), nil
}

func (r *mpReader) enter() error {
	r.depth++
	if r.depth >= 1024 {
		return errors.New("msgpack: depth limit exceeded")
	}
	return nil
}

func (r *mpReader) array(n int) (interface{}, error) {
	if err := r.enter(); err != nil {
		return nil, err
	}
	defer func() { r.depth-- }()
	out := make([]interface{}, 0, min(n, 64))
	for i := 0; i < n; i++ {
		v, err := r.value()
		if err != nil {
			return nil, err
		}
		out = append(out, v)
	}
	return out, nil
}

func (r *mpReader) mapOf(n int) (interface{}, error) {
	if err := r.enter(); err != nil {
		return nil, err
	}
	defer func() { r.depth-- }()
	for i := 0; i < 2*n; i++ {
		if _, err := r.value(); err != nil {
			return nil, err
		}
	}
	return mpSkipped{}, nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// The payload as one array (trailing bytes ignored).
func mpArray(payload []byte) ([]interface{}, error) {
	r := &mpReader{b: payload}
	v, err := r.value()
	if err != nil {
		return nil, err
	}
	a, ok := v.([]interface{})
	if !ok {
		return nil, fmt.Errorf("msgpack: top-level value is %T, not an array", v)
	}
	return a, nil
}

func elemString(a []interface{}, i int) (string, bool) {
	if i >= len(a) {
		return "", false
	}
	s, ok := a[i].(string)
	return s, ok
}

func elemBytes(a []interface{}, i int) ([]byte, bool) {
	if i >= len(a) {
		return nil, false
	}
	switch x := a[i].(type) {
	case []byte:
		return x, true
	case string:
		return []byte(x), true
	}
	return nil, false
}

func elemBool(a []interface{}, i int) (bool, bool) {
	if i >= len(a) {
		return false, false
	}
	b, ok := a[i].(bool)
	return b, ok
}

func elemUint(a []interface{}, i int) (uint64, bool) {
	if i >= len(a) {
		return 0, false
	}
	u, ok := a[i].(uint64)
	return u, ok
}
