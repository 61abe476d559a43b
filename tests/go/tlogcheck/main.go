// tlogcheck checks the transparency log's signed notes, checkpoints and
// proofs independently of the program: with Go's standard library and Go's
// golang.org/x/mod/sumdb/note and sumdb/tlog only. Each subcommand exits 0
// when what it checks holds, 1 with a message on standard error otherwise,
// 2 when it is called wrongly.
//
//	tlogcheck note VKEY FILE            prints the text of a note VKEY signed
//	tlogcheck checkpoint VKEY FILE      prints "<origin> <size> <root hex>"
//	tlogcheck proof VKEY PROOF LEAF     checks a c2sp.org/tlog-proof@v1 proof of
//	                                    the leaf's bytes; prints "ok <index> <size>"
//	tlogcheck consistency VKEY OLD NEW PROOF
//	                                    checks a tessaline-notary/consistency-proof@v1
//	                                    proof between two checkpoints; prints "ok <old> <new>"
//	tlogcheck sign SKEY FILE            prints the note Go's note.Sign makes of FILE's text
//	tlogcheck generate NAME             prints a new signing key, then its verifier key
//
// VKEY and SKEY are the key texts themselves, or "@FILE" to read one from a file.
package main

import (
	"crypto/rand"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const usage = `usage: tlogcheck note VKEY FILE
       tlogcheck checkpoint VKEY FILE
       tlogcheck proof VKEY PROOF_FILE LEAF_FILE
       tlogcheck consistency VKEY OLD_CHECKPOINT NEW_CHECKPOINT PROOF_FILE
       tlogcheck sign SKEY FILE
       tlogcheck generate NAME`

func main() {
	args := os.Args[1:]
	counts := map[string]int{"note": 3, "checkpoint": 3, "proof": 4, "consistency": 5, "sign": 3, "generate": 2}
	if len(args) == 0 || counts[args[0]] != len(args) {
		fmt.Fprintln(os.Stderr, usage)
		os.Exit(2)
	}
	out, err := run(args)
	if err != nil {
		fmt.Fprintln(os.Stderr, "tlogcheck "+args[0]+": "+err.Error())
		os.Exit(1)
	}
	fmt.Print(out)
}

func run(args []string) (string, error) {
	switch args[0] {
	case "generate":
		skey, vkey, err := note.GenerateKey(rand.Reader, args[1])
		if err != nil {
			return "", err
		}
		return skey + "\n" + vkey + "\n", nil
	case "sign":
		skey, err := keyText(args[1])
		if err != nil {
			return "", err
		}
		signer, err := note.NewSigner(skey)
		if err != nil {
			return "", err
		}
		text, err := os.ReadFile(args[2])
		if err != nil {
			return "", err
		}
		signed, err := note.Sign(&note.Note{Text: string(text)}, signer)
		return string(signed), err
	}
	verifier, err := verifierOf(args[1])
	if err != nil {
		return "", err
	}
	switch args[0] {
	case "note":
		n, err := openFile(args[2], verifier)
		if err != nil {
			return "", err
		}
		return n.Text, nil
	case "checkpoint":
		c, err := openCheckpoint(args[2], verifier)
		if err != nil {
			return "", err
		}
		return fmt.Sprintf("%s %d %s\n", c.origin, c.size, hex.EncodeToString(c.root[:])), nil
	case "proof":
		return checkInclusion(args[2], args[3], verifier)
	case "consistency":
		return checkConsistency(args[2], args[3], args[4], verifier)
	}
	return "", errors.New("unknown subcommand")
}

// A key given as its text, or as "@FILE"; one trailing newline is dropped.
func keyText(arg string) (string, error) {
	if !strings.HasPrefix(arg, "@") {
		return arg, nil
	}
	b, err := os.ReadFile(arg[1:])
	if err != nil {
		return "", err
	}
	return strings.TrimSuffix(strings.TrimSuffix(string(b), "\n"), "\r"), nil
}

func verifierOf(arg string) (note.Verifier, error) {
	vkey, err := keyText(arg)
	if err != nil {
		return nil, err
	}
	v, err := note.NewVerifier(vkey)
	if err != nil {
		return nil, fmt.Errorf("verifier key: %v", err)
	}
	return v, nil
}

func openNote(msg []byte, v note.Verifier) (*note.Note, error) {
	n, err := note.Open(msg, note.VerifierList(v))
	if err != nil {
		return nil, err
	}
	return n, nil
}

func openFile(path string, v note.Verifier) (*note.Note, error) {
	msg, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	return openNote(msg, v)
}

type checkpoint struct {
	origin string
	size   int64
	root   tlog.Hash
}

// The checkpoint in a note's text: origin, tree size, base64 root hash, then
// any non-empty extension lines. tlog.ParseTree reads only the Go checksum
// database's own tree notes, whose first line is fixed, so the lines are read
// here. The log's key must be named after its origin.
func parseCheckpoint(text string, v note.Verifier) (checkpoint, error) {
	var c checkpoint
	lines := strings.Split(strings.TrimSuffix(text, "\n"), "\n")
	if !strings.HasSuffix(text, "\n") || len(lines) < 3 {
		return c, errors.New("malformed checkpoint: fewer than three lines")
	}
	for _, l := range lines {
		if l == "" {
			return c, errors.New("malformed checkpoint: an empty line")
		}
	}
	c.origin = lines[0]
	if c.origin != v.Name() {
		return c, fmt.Errorf("checkpoint origin %q is not the log key's name %q", c.origin, v.Name())
	}
	size, err := parseCount(lines[1])
	if err != nil {
		return c, fmt.Errorf("malformed checkpoint: tree size: %v", err)
	}
	c.size = size
	root, err := tlog.ParseHash(lines[2])
	if err != nil || tlog.Hash(root).String() != lines[2] {
		return c, errors.New("malformed checkpoint: root hash is not base64 of 32 bytes")
	}
	c.root = root
	return c, nil
}

func openCheckpoint(path string, v note.Verifier) (checkpoint, error) {
	n, err := openFile(path, v)
	if err != nil {
		return checkpoint{}, err
	}
	return parseCheckpoint(n.Text, v)
}

// A decimal count without leading zeros (but "0").
func parseCount(s string) (int64, error) {
	n, err := strconv.ParseInt(s, 10, 64)
	if err != nil || n < 0 || strconv.FormatInt(n, 10) != s {
		return 0, fmt.Errorf("%q is not a decimal count", s)
	}
	return n, nil
}

func parseHashes(lines []string) ([]tlog.Hash, error) {
	var hashes []tlog.Hash
	for _, l := range lines {
		h, err := tlog.ParseHash(l)
		if err != nil || h.String() != l {
			return nil, fmt.Errorf("%q is not the base64 of a 32-byte hash", l)
		}
		hashes = append(hashes, h)
	}
	return hashes, nil
}

// A c2sp.org/tlog-proof@v1 proof: its first line, an optional "extra" line,
// the index, the inclusion proof's hashes, an empty line, the checkpoint.
func checkInclusion(proofPath, leafPath string, v note.Verifier) (string, error) {
	b, err := os.ReadFile(proofPath)
	if err != nil {
		return "", err
	}
	leaf, err := os.ReadFile(leafPath)
	if err != nil {
		return "", err
	}
	text := string(b)
	head, signedCheckpoint, found := strings.Cut(text, "\n\n")
	if !found {
		return "", errors.New("malformed proof: no empty line before the checkpoint")
	}
	lines := strings.Split(head, "\n")
	if lines[0] != "c2sp.org/tlog-proof@v1" {
		return "", errors.New("malformed proof: first line is not c2sp.org/tlog-proof@v1")
	}
	lines = lines[1:]
	if len(lines) > 0 && strings.HasPrefix(lines[0], "extra ") {
		lines = lines[1:]
	}
	if len(lines) == 0 || !strings.HasPrefix(lines[0], "index ") {
		return "", errors.New("malformed proof: no index line")
	}
	index, err := parseCount(strings.TrimPrefix(lines[0], "index "))
	if err != nil {
		return "", fmt.Errorf("malformed proof: index: %v", err)
	}
	hashes, err := parseHashes(lines[1:])
	if err != nil {
		return "", fmt.Errorf("malformed proof: %v", err)
	}
	n, err := openNote([]byte(signedCheckpoint), v)
	if err != nil {
		return "", fmt.Errorf("proof's checkpoint: %v", err)
	}
	c, err := parseCheckpoint(n.Text, v)
	if err != nil {
		return "", fmt.Errorf("proof's checkpoint: %v", err)
	}
	if index >= c.size {
		return "", fmt.Errorf("index %d is not in a tree of %d entries", index, c.size)
	}
	if err := tlog.CheckRecord(tlog.RecordProof(hashes), c.size, c.root, index, tlog.RecordHash(leaf)); err != nil {
		return "", err
	}
	return fmt.Sprintf("ok %d %d\n", index, c.size), nil
}

// A tessaline-notary/consistency-proof@v1 proof: its first line, "old <size>",
// "new <size>", then the proof's hashes, one base64 hash a line.
func checkConsistency(oldPath, newPath, proofPath string, v note.Verifier) (string, error) {
	older, err := openCheckpoint(oldPath, v)
	if err != nil {
		return "", fmt.Errorf("old checkpoint: %v", err)
	}
	newer, err := openCheckpoint(newPath, v)
	if err != nil {
		return "", fmt.Errorf("new checkpoint: %v", err)
	}
	b, err := os.ReadFile(proofPath)
	if err != nil {
		return "", err
	}
	text := string(b)
	if !strings.HasSuffix(text, "\n") {
		return "", errors.New("malformed consistency proof: does not end in a newline")
	}
	lines := strings.Split(strings.TrimSuffix(text, "\n"), "\n")
	if len(lines) < 3 || lines[0] != "tessaline-notary/consistency-proof@v1" ||
		!strings.HasPrefix(lines[1], "old ") || !strings.HasPrefix(lines[2], "new ") {
		return "", errors.New("malformed consistency proof: not tessaline-notary/consistency-proof@v1, old <size>, new <size>")
	}
	oldN, err1 := parseCount(strings.TrimPrefix(lines[1], "old "))
	newN, err2 := parseCount(strings.TrimPrefix(lines[2], "new "))
	if err1 != nil || err2 != nil {
		return "", errors.New("malformed consistency proof: sizes")
	}
	hashes, err := parseHashes(lines[3:])
	if err != nil {
		return "", fmt.Errorf("malformed consistency proof: %v", err)
	}
	if oldN != older.size || newN != newer.size {
		return "", fmt.Errorf("proof is from %d to %d entries, the checkpoints of %d and %d", oldN, newN, older.size, newer.size)
	}
	if oldN > newN {
		return "", fmt.Errorf("old tree of %d entries is larger than the new of %d", oldN, newN)
	}
	if oldN == 0 {
		// Every tree extends the empty one; the proof between them is empty.
		if len(hashes) != 0 {
			return "", errors.New("proof from the empty tree is not empty")
		}
		return fmt.Sprintf("ok %d %d\n", oldN, newN), nil
	}
	if err := tlog.CheckTree(tlog.TreeProof(hashes), newN, newer.root, oldN, older.root); err != nil {
		return "", err
	}
	return fmt.Sprintf("ok %d %d\n", oldN, newN), nil
}
