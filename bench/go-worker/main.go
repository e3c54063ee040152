// The listed-user email job done the way a Go team would write it with the
// usual libraries, as a yardstick for `email` in bench/burst_bench.cc: the
// engine's own Go client takes the jobs, go-redis reads the project's SMTP
// account and the platform token from Redis, net/http asks the platform for
// the users' addresses, go-mail sends one HTML email over implicit TLS. It
// does what bench/node-worker/worker.js does, step for step:
//
//  1. the "config" custom header (JSON text): title, content, users;
//  2. ${name} in the title and content replaced with the job's variables;
//  3. the project ("#project" variable) and its SMTP account: the first
//     record of the Redis hash "<project>/setting", member "email" (host,
//     port, from, password; names matched without regard to case);
//  4. the platform token: field <project> of the Redis hash "authToken",
//     kept until 5 s before it expires;
//  5. the listed users' addresses from GET <platform>/core/user?query=...;
//  6. one HTML email to them, a copy to the sender;
//  7. complete the job with its variables, or fail it with the error text.
//
// Settings (environment): ZEEBE_GATEWAY (host:port, plain text), REDIS_ADDR,
// REDIS_PASSWORD, PLATFORM_URL (http://host:port), CA_FILE (PEM of the CA
// the SMTP servers' certificates chain to), POOL=1 (keep SMTP connections:
// a pool per account, one connection per goroutine at most), JOB_TYPE
// (default "email"). Built by ./scripts/bench go into build/bench-go, its
// modules downloaded there.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/camunda/zeebe/clients/go/v8/pkg/entities"
	"github.com/camunda/zeebe/clients/go/v8/pkg/worker"
	"github.com/camunda/zeebe/clients/go/v8/pkg/zbc"
	"github.com/redis/go-redis/v9"
	"github.com/wneessen/go-mail"
	"github.com/wneessen/go-mail/smtp"
)

const jobsInHand = 32 // goroutines and jobs in hand

func required(name string) string {
	v := os.Getenv(name)
	if v == "" {
		fmt.Fprintf(os.Stderr, "%s is not set\n", name)
		os.Exit(2)
	}
	return v
}

// member is a record's member by name, without regard to case.
func member(record map[string]any, name string) any {
	for k, v := range record {
		if strings.EqualFold(k, name) {
			return v
		}
	}
	return nil
}

func text(v any) string {
	switch t := v.(type) {
	case nil:
		return ""
	case string:
		return t
	default:
		b, _ := json.Marshal(t)
		return string(b)
	}
}

var placeholder = regexp.MustCompile(`\$\{([^}]+)\}`)

func render(s string, variables map[string]any) string {
	return placeholder.ReplaceAllStringFunc(s, func(whole string) string {
		v, ok := variables[strings.TrimSpace(whole[2:len(whole)-1])]
		if !ok {
			return whole
		}
		return text(v)
	})
}

type account struct {
	host, from, password string
	port                 int
}

type jobWorker struct {
	rdb      *redis.Client
	platform string
	http     *http.Client
	tls      *tls.Config
	pool     bool

	mu      sync.Mutex
	tokens  map[string]token
	clients map[account]*mail.Client
	idle    map[account][]*smtp.Client
}

type token struct {
	authorization string
	until         time.Time
}

func (w *jobWorker) account(ctx context.Context, project string) (account, error) {
	mirror, err := w.rdb.HGetAll(ctx, project+"/setting").Result()
	if err != nil {
		return account{}, err
	}
	for _, raw := range mirror { // the first record (a mirror holds one)
		var record map[string]any
		if err := json.Unmarshal([]byte(raw), &record); err != nil {
			return account{}, err
		}
		email, _ := member(record, "email").(map[string]any)
		port, _ := strconv.Atoi(text(member(email, "port")))
		return account{host: text(member(email, "host")), port: port, from: text(member(email, "from")),
			password: text(member(email, "password"))}, nil
	}
	return account{}, fmt.Errorf("no settings for project %s", project)
}

func (w *jobWorker) authorization(ctx context.Context, project string) (string, error) {
	w.mu.Lock()
	kept, ok := w.tokens[project]
	w.mu.Unlock()
	if ok && kept.until.After(time.Now()) {
		return kept.authorization, nil
	}
	raw, err := w.rdb.HGet(ctx, "authToken", project).Result()
	if err != nil {
		return "", fmt.Errorf("no token for project %s: %w", project, err)
	}
	var t map[string]any
	if err := json.Unmarshal([]byte(raw), &t); err != nil {
		return "", err
	}
	expires, _ := member(t, "expiresAt").(float64)
	kept = token{text(member(t, "tokenType")) + " " + text(member(t, "accessToken")),
		time.Unix(int64(expires), 0).Add(-5 * time.Second)}
	w.mu.Lock()
	w.tokens[project] = kept
	w.mu.Unlock()
	return kept.authorization, nil
}

func (w *jobWorker) addresses(ctx context.Context, project string, ids []string) ([]string, error) {
	query, _ := json.Marshal(map[string]any{"filter": map[string]any{"_id": map[string]any{"$in": ids}},
		"project": map[string]any{"email": 1, "id": 1}})
	req, err := http.NewRequestWithContext(ctx, http.MethodGet,
		w.platform+"/core/user?query="+url.QueryEscape(string(query)), nil)
	if err != nil {
		return nil, err
	}
	authorization, err := w.authorization(ctx, project)
	if err != nil {
		return nil, err
	}
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("Request-Type", "service")
	req.Header.Set("x-request-project", project)
	req.Header.Set("Authorization", authorization)
	res, err := w.http.Do(req)
	if err != nil {
		return nil, err
	}
	defer res.Body.Close()
	body, err := io.ReadAll(res.Body)
	if err != nil {
		return nil, err
	}
	if res.StatusCode != http.StatusOK {
		return nil, errors.New(strings.TrimSpace(string(body)))
	}
	var users []map[string]any
	if err := json.Unmarshal(body, &users); err != nil {
		return nil, errors.New("the user query did not answer a list")
	}
	var to []string
	for _, u := range users {
		if e := text(member(u, "email")); e != "" {
			to = append(to, e)
		}
	}
	return to, nil
}

func (w *jobWorker) client(a account) (*mail.Client, error) {
	w.mu.Lock()
	defer w.mu.Unlock()
	if c, ok := w.clients[a]; ok {
		return c, nil
	}
	c, err := mail.NewClient(a.host, mail.WithPort(a.port), mail.WithSSL(), mail.WithTLSConfig(w.tls.Clone()),
		mail.WithSMTPAuth(mail.SMTPAuthPlain), mail.WithUsername(a.from), mail.WithPassword(a.password))
	if err != nil {
		return nil, err
	}
	w.clients[a] = c
	return c, nil
}

// send delivers m: over a new connection, or with POOL=1 over a kept one
// (a new one when none is idle; a connection that failed is dropped).
func (w *jobWorker) send(ctx context.Context, a account, m *mail.Msg) error {
	c, err := w.client(a)
	if err != nil {
		return err
	}
	if !w.pool {
		return c.DialAndSendWithContext(ctx, m)
	}
	w.mu.Lock()
	var conn *smtp.Client
	if idle := w.idle[a]; len(idle) > 0 {
		conn, w.idle[a] = idle[len(idle)-1], idle[:len(idle)-1]
	}
	w.mu.Unlock()
	if conn == nil {
		if conn, err = c.DialToSMTPClientWithContext(ctx); err != nil {
			return err
		}
	}
	if err := c.SendWithSMTPClient(conn, m); err != nil {
		_ = c.CloseWithSMTPClient(conn)
		return err
	}
	w.mu.Lock()
	w.idle[a] = append(w.idle[a], conn)
	w.mu.Unlock()
	return nil
}

func (w *jobWorker) handle(ctx context.Context, job entities.Job) error {
	headers, err := job.GetCustomHeadersAsMap()
	if err != nil {
		return err
	}
	var config struct {
		Title, Content string
		Users          []struct{ ID string }
	}
	if err := json.Unmarshal([]byte(headers["config"]), &config); err != nil {
		return err
	}
	variables, err := job.GetVariablesAsMap()
	if err != nil {
		return err
	}
	project := text(variables["#project"])
	a, err := w.account(ctx, project)
	if err != nil {
		return err
	}
	var ids []string
	for _, u := range config.Users {
		ids = append(ids, u.ID)
	}
	if len(ids) == 0 {
		return nil
	}
	to, err := w.addresses(ctx, project, ids)
	if err != nil {
		return err
	}
	m := mail.NewMsg()
	if err := m.From(a.from); err != nil {
		return err
	}
	if err := m.To(to...); err != nil {
		return err
	}
	if err := m.Cc(a.from); err != nil {
		return err
	}
	subject := render(config.Title, variables)
	if subject == "" {
		subject = "无标题"
	}
	m.Subject(subject)
	m.SetBodyString(mail.TypeTextHTML, strings.ReplaceAll(render(config.Content, variables), `\n`, "<br>"))
	return w.send(ctx, a, m)
}

func main() {
	ca, err := os.ReadFile(required("CA_FILE"))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(ca)
	w := &jobWorker{
		rdb:      redis.NewClient(&redis.Options{Addr: required("REDIS_ADDR"), Password: os.Getenv("REDIS_PASSWORD")}),
		platform: required("PLATFORM_URL"),
		http:     &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: jobsInHand}},
		tls:      &tls.Config{RootCAs: roots},
		pool:     os.Getenv("POOL") == "1",
		tokens:   map[string]token{},
		clients:  map[account]*mail.Client{},
		idle:     map[account][]*smtp.Client{},
	}
	client, err := zbc.NewClient(&zbc.ClientConfig{GatewayAddress: required("ZEEBE_GATEWAY"), UsePlaintextConnection: true})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	jobType := os.Getenv("JOB_TYPE")
	if jobType == "" {
		jobType = "email"
	}
	jw := client.NewJobWorker().JobType(jobType).Handler(func(jc worker.JobClient, job entities.Job) {
		ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
		defer cancel()
		if err := w.handle(ctx, job); err != nil {
			_, _ = jc.NewFailJobCommand().JobKey(job.GetKey()).Retries(job.GetRetries() - 1).
				ErrorMessage(err.Error()).Send(ctx)
			return
		}
		cmd, err := jc.NewCompleteJobCommand().JobKey(job.GetKey()).VariablesFromString(job.GetVariables())
		if err != nil {
			_, _ = jc.NewFailJobCommand().JobKey(job.GetKey()).Retries(job.GetRetries() - 1).
				ErrorMessage(err.Error()).Send(ctx)
			return
		}
		_, _ = cmd.Send(ctx)
	}).MaxJobsActive(jobsInHand).Concurrency(jobsInHand).Timeout(60 * time.Second).Open()

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, os.Interrupt)
	<-stop
	jw.Close()
	_ = client.Close()
	_ = w.rdb.Close()
	os.Exit(0)
}
