// Serves the built page on loopback and drives it in Debian's headless chromium with a mock
// shell bridge: an init script that defines window.__QM__, answers from a table, records every
// call and lets the test emit application events.
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, createReadStream, createWriteStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

const DIST = process.env.QM_FRONTEND_DIST ?? new URL('../../dist', import.meta.url).pathname;
const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
const TYPES: Record<string, string> = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.json': 'application/json',
};

// The window's production policy, so a page that needs inline or evaluated script fails here too.
const CSP =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://localhost:* https: wss:; object-src 'none'; base-uri 'none'; frame-src 'none'; frame-ancestors 'none'; form-action 'none'; manifest-src 'none'";

export interface Harness {
  browser: Browser;
  url: string;
  close(): Promise<void>;
}

/** `dist`: the built page to serve, this checkout's unless told. */
export async function startHarness(dist = DIST): Promise<Harness> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`built page missing in ${dist}: run the front-end build first`);
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? '/').split('?')[0])).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'content-security-policy': CSP });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  return {
    browser,
    url: `http://127.0.0.1:${port}/`,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

export type Reply = unknown;
export interface MockTable {
  /** Command name to reply; {__error: text} rejects; {__rules: [{contains, reply}], __default} matches on the args' JSON. */
  [command: string]: Reply;
}

export interface Call {
  cmd: string;
  args: any;
}

function mockScript(table: MockTable, storage: Record<string, string>, shell: boolean, forward: string[]) {
  // Runs in the page before any of its scripts.
  const init = ({ table, storage, shell, forward }: { table: MockTable; storage: Record<string, string>; shell: boolean; forward: string[] }) => {
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    (window as any).__themeAtLoad = null;
    document.addEventListener('DOMContentLoaded', () => ((window as any).__themeAtLoad = document.documentElement.getAttribute('data-theme')), { once: true });
    if (!shell) return;
    const calls: any[] = [];
    const listeners: Record<string, ((m: { event: string; payload: unknown }) => void)[]> = {};
    const replies: Record<string, any> = { ...table };
    const answer = (cmd: string, args: any) => {
      if (forward.includes(cmd)) return (window as any).__qmForward(cmd, args ?? {});
      let r = Object.hasOwn(replies, cmd) ? replies[cmd] : null;
      if (r && typeof r === 'object' && Array.isArray(r.__rules)) {
        const text = JSON.stringify(args ?? {});
        const hit = r.__rules.find((x: any) => text.includes(x.contains));
        r = hit ? hit.reply : r.__default ?? null;
      }
      if (r && typeof r === 'object' && typeof r.__error === 'string') return Promise.reject(r.__error);
      return Promise.resolve(structuredClone(r));
    };
    (window as any).__QM__ = {
      invoke(cmd: string, args?: any) {
        calls.push({ cmd, args: args === undefined ? undefined : structuredClone(args) });
        return answer(cmd, args);
      },
      listen(event: string, fn: (m: { event: string; payload: unknown }) => void) {
        (listeners[event] ??= []).push(fn);
        return () => (listeners[event] = listeners[event].filter((f) => f !== fn));
      },
    };
    (window as any).__mock = {
      calls,
      set: (cmd: string, reply: any) => (replies[cmd] = reply),
      emit: (event: string, payload: unknown) => (listeners[event] ?? []).forEach((f) => f({ event, payload })),
      listening: (event: string) => (listeners[event] ?? []).length,
    };
  };
  return { init, arg: { table, storage, shell, forward } };
}

export interface PageOptions {
  storage?: Record<string, string>;
  shell?: boolean;
  clock?: boolean;
  viewport?: { width: number; height: number };
  /** Commands answered by a real backend instead of the table. */
  backend?: Backend;
  forward?: string[];
}

export async function openPage(h: Harness, table: MockTable, opts: PageOptions = {}): Promise<Page> {
  const ctx = await h.browser.newContext({ timezoneId: 'UTC', viewport: opts.viewport ?? { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  if (opts.clock) await page.clock.install();
  const forward = opts.backend ? (opts.forward ?? []) : [];
  if (opts.backend) {
    const backend = opts.backend;
    await page.exposeFunction('__qmForward', (cmd: string, args: unknown) => backend.call(cmd, args));
  }
  const { init, arg } = mockScript(table, opts.storage ?? {}, opts.shell ?? true, forward);
  await page.addInitScript(init, arg);
  await page.goto(h.url);
  return page;
}

export const calls = (page: Page, cmd?: string): Promise<Call[]> =>
  page.evaluate((c) => (window as any).__mock.calls.filter((x: any) => !c || x.cmd === c), cmd);
export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as any).__mock.emit(e, p), [event, payload] as const);
export const setReply = (page: Page, cmd: string, reply: unknown) =>
  page.evaluate(([c, r]) => (window as any).__mock.set(c, r), [cmd, reply] as const);

export const q = (columns: string[], rows: unknown[][]) => ({ columns, rows });

/**
 * Resolves once the chart of component `name` has drawn the same pixels in three frames in a
 * row: its rows are drawn and no transition or queued redraw is under way.
 */
export async function chartStill(page: Page, name: string) {
  await page.evaluate((n) => delete (window as any).__chartStill?.[n], name);
  await page.waitForFunction((n) => {
    const c = document.querySelector(`[data-component="${n}"] canvas`) as HTMLCanvasElement | null;
    const seen: Record<string, { pixels: string; frames: number }> = ((window as any).__chartStill ??= {});
    if (!c) return false;
    const pixels = c.toDataURL();
    const last = seen[n];
    seen[n] = { pixels, frames: last?.pixels === pixels ? last.frames + 1 : 1 };
    return seen[n].frames >= 3;
  }, name, { polling: 'raf' });
}

/** Resolves after the next two frames: the effects of what is drawn now have run. */
export const twoFrames = (page: Page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** A grid view document whose components are given as name → component. */
export function viewDoc(id: string, components: Record<string, any>, extra: Record<string, any> = {}) {
  return {
    id,
    title: extra.title ?? `Page ${id}`,
    layout: { type: 'grid', columns: 12, gap: '12px', rows: [{ height: 'auto', cells: Object.keys(components).map((c) => ({ component: c, col_span: 6 })) }] },
    components,
    ...extra,
  };
}

/** The commands a started page needs: one view, bootstrap done at once. */
export function baseTable(doc: Record<string, any>, more: MockTable = {}): MockTable {
  return {
    bootstrap_progress: { done: true, phase: 'ready', message: 'Ready' },
    get_status: { duckdb: 'ready', mode: 'local', team_analysis_available: false },
    get_nav: null,
    list_views: [{ id: doc.id, title: doc.title, is_builtin: true }],
    get_view: doc,
    account_silent_relogin: false,
    list_sessions: [],
    available_engines: ['claude'],
    'plugin:updater|check': null,
    query: q(['value'], [[1]]),
    ...more,
  };
}

/** One browser and server for a test file, started before its tests and stopped after them. */
export function sharedHarness(dist?: string): Harness {
  let inner: Harness | null = null;
  beforeAll(async () => {
    inner = await startHarness(dist);
  });
  afterAll(async () => {
    await inner?.close();
  });
  const need = () => {
    if (!inner) throw new Error('harness not started');
    return inner;
  };
  return {
    get browser() {
      return need().browser;
    },
    get url() {
      return need().url;
    },
    close: () => need().close(),
  };
}

const HARNESS = process.env.QM_HARNESS ?? new URL('../../../build/qm-harness', import.meta.url).pathname;
export const FIXTURES = new URL('../../../src/ingest/tests/fixtures', import.meta.url).pathname;

/** The program's own commands over a data directory, answered one line at a time by qm-harness. */
export interface Backend {
  call(cmd: string, args: unknown): Promise<unknown>;
  close(): Promise<void>;
}

export const backendAvailable = () => existsSync(HARNESS);

/**
 * A data directory loaded from the ingestion fixture's Claude and Codex folders (or the given
 * ones; a null folder is left out), with one long-lived qm-harness reading commands from its
 * standard input. An answer that is a bare string to a command that answers objects is that
 * command's error.
 */
export async function startBackend(
  from: { claude: string | null; codex: string | null } = { claude: join(FIXTURES, 'claude'), codex: join(FIXTURES, 'codex') },
): Promise<Backend> {
  const root = mkdtempSync(join(tmpdir(), 'qm-page-'));
  for (const d of ['home', 'data', 'run']) mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
  if (from.claude) cpSync(from.claude, join(root, 'home/.claude'), { recursive: true });
  if (from.codex) cpSync(from.codex, join(root, 'home/.codex'), { recursive: true });
  // Commands go through a FIFO: the harness reads its script as a file, and Node's pipes are sockets.
  const fifo = join(root, 'commands');
  execFileSync('mkfifo', [fifo]);
  const child = spawn(HARNESS, ['script', fifo], {
    env: {
      ...process.env, HOME: join(root, 'home'), QUILLMARSH_DATA_DIR: join(root, 'data'), XDG_RUNTIME_DIR: join(root, 'run'),
      XDG_DATA_HOME: join(root, 'home/share'), XDG_CACHE_HOME: join(root, 'home/cache'), TZ: 'UTC',
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const input = createWriteStream(fifo);
  const waiting: ((line: string) => void)[] = [];
  createInterface({ input: child.stdout! }).on('line', (line) => waiting.shift()?.(line));
  let chain: Promise<unknown> = Promise.resolve();
  const ask = (cmd: string, args: unknown) =>
    new Promise<unknown>((resolve, reject) => {
      waiting.push((line) => {
        const v = JSON.parse(line);
        if (typeof v === 'string' && cmd !== 'save_view') reject(v);
        else resolve(v);
      });
      input.write(`${cmd} ${JSON.stringify(args ?? {})}\n`);
    });
  const exited = new Promise<void>((r) => child.on('exit', () => r()));
  return {
    call(cmd, args) {
      const next = chain.then(() => ask(cmd, args));
      chain = next.catch(() => {});
      return next;
    },
    async close() {
      input.end();
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
      rmSync(root, { recursive: true, force: true });
    },
  };
}
