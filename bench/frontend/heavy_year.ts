// A heavy user's year of Claude Code logs: 50,000 API requests over 2,000 sessions in 20
// projects, ending now. Each request is streamed as one or two assistant lines with the same
// request id; a third of them call a tool, whose result comes back on a user line.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const MODELS = ['claude-opus-4-6', 'claude-sonnet-4-5-20250929', 'claude-haiku-4-5-20251001'];
const TOOLS: [string, (i: number) => Record<string, unknown>][] = [
  ['Bash', (i) => ({ command: `npm test -- --shard ${i % 7}` })],
  ['Read', (i) => ({ file_path: `/home/dev/src/module_${i % 40}.ts` })],
  ['Edit', (i) => ({ file_path: `/home/dev/src/module_${i % 40}.ts`, old_string: 'a', new_string: 'b' })],
  ['Grep', (i) => ({ pattern: `TODO_${i % 13}` })],
];

export interface HeavyYear {
  claude: string;
  requests: number;
}

export function writeHeavyYear(requests = 50_000, sessions = 2_000, projects = 20, nowMs = Date.now()): HeavyYear {
  const root = mkdtempSync(join(tmpdir(), 'qm-heavy-year-'));
  const claude = join(root, 'claude');
  const perSession = Math.ceil(requests / sessions);
  const yearMs = 365 * 86_400_000;
  let made = 0;
  for (let s = 0; s < sessions && made < requests; s++) {
    const project = `-home-dev-project-${s % projects}`;
    const cwd = `/home/dev/project-${s % projects}`;
    const sessionId = `00000000-0000-4000-8000-${String(s).padStart(12, '0')}`;
    // Sessions spread over the year, the newest ending a few minutes ago.
    let t = nowMs - yearMs + Math.floor(((s + 1) / sessions) * (yearMs - 3_600_000));
    const lines: string[] = [];
    let parent: string | null = null;
    const line = (o: Record<string, unknown>) => {
      lines.push(JSON.stringify({ parentUuid: parent, isSidechain: false, userType: 'external', cwd, sessionId, version: '2.0.14', gitBranch: 'main', ...o }));
      parent = String(o.uuid);
    };
    for (let r = 0; r < perSession && made < requests; r++, made++) {
      const n = made;
      const at = () => new Date((t += 2_000 + (n % 5) * 1_000)).toISOString();
      if (r % 5 === 0) line({ type: 'user', timestamp: at(), uuid: `u-${n}`, promptId: `p-${n}`, message: { role: 'user', content: `Please look at module ${n % 40} and fix the failing test number ${n}` } });
      const model = MODELS[n % 7 === 0 ? 0 : n % 3 === 0 ? 2 : 1];
      const usage = {
        input_tokens: 800 + (n % 900), cache_creation_input_tokens: 200 + (n % 300), cache_read_input_tokens: 4_000 + (n % 20_000),
        cache_creation: { ephemeral_5m_input_tokens: 200 + (n % 300), ephemeral_1h_input_tokens: 0 }, output_tokens: 100 + (n % 1_500),
        service_tier: 'standard',
      };
      const tool = n % 3 === 0 ? TOOLS[n % TOOLS.length] : null;
      const blocks: Record<string, unknown>[] = [{ type: 'text', text: `Working on step ${n}.` }];
      if (tool) blocks.push({ type: 'tool_use', id: `toolu_${n}`, name: tool[0], input: tool[1](n) });
      // One line per content block, each with the request's id and usage.
      for (const [b, block] of blocks.entries()) {
        line({
          type: 'assistant', timestamp: at(), uuid: `a-${n}-${b}`, requestId: `req_${n}`,
          message: { id: `msg_${n}`, type: 'message', role: 'assistant', model, content: [block], stop_reason: tool ? 'tool_use' : 'end_turn', usage },
        });
      }
      if (tool) {
        line({
          type: 'user', timestamp: at(), uuid: `r-${n}`,
          message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: `toolu_${n}`, content: n % 17 === 0 ? 'Error: exit code 1' : 'ok', is_error: n % 17 === 0 }] },
        });
      }
    }
    mkdirSync(join(claude, 'projects', project), { recursive: true });
    writeFileSync(join(claude, 'projects', project, `${sessionId}.jsonl`), lines.join('\n') + '\n');
  }
  return { claude, requests: made };
}
