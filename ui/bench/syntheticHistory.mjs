// The synthetic Claude Code history of the metrics benchmarks (node and the
// real window): the shape of bench/synthetic_history.hpp, a summary line,
// then per turn a prompt, an assistant reply with usage, a tool_use line
// repeating the message, and a tool_result that carries most of the bytes.
let seed = 42;
const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
const W = ['the', 'function', 'returns', 'value', 'error', 'config', 'test', 'build', 'file', 'import', 'const', 'async', 'await', 'struct', 'pointer', 'result'];
function words(bytes) {
  const parts = [];
  let n = 0;
  while (n < bytes) {
    const w = W[rnd() % 16];
    parts.push(w);
    n += w.length + 1;
  }
  return parts.join(' ') + ' ';
}
const iso = (s, ms) => new Date(s * 1000 + ms).toISOString();
function sessionText(sid, cwd, turns, t0, resultBytes) {
  const lines = ['{"type":"summary","summary":"Refactor the parser","leafUuid":"0000"}'];
  const base = `"sessionId":"${sid}","cwd":"${cwd}","version":"1.0.0","gitBranch":"main"`;
  let t = t0;
  for (let i = 0; i < turns; i++) {
    lines.push(`{"parentUuid":null,"isSidechain":false,"userType":"external",${base},"type":"user","message":{"role":"user","content":"${words(200)}"},"uuid":"u${i}","timestamp":"${iso(t, i % 1000)}"}`);
    t += 3 + (rnd() % 20);
    lines.push(`{${base},"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"${words(400)}"}],"usage":{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":9000,"output_tokens":450}},"uuid":"a${i}","timestamp":"${iso(t, 0)}"}`);
    t += 1;
    lines.push(`{${base},"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_${i}","name":"Read","input":{"file_path":"/src/main.rs"}}],"usage":{"input_tokens":10,"output_tokens":40}},"timestamp":"${iso(t, 0)}"}`);
    t += 1;
    lines.push(`{${base},"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_${i}","type":"tool_result","content":"${words(resultBytes)}"}]},"toolUseResult":{"type":"text"},"timestamp":"${iso(t, 0)}"}`);
    t += 2;
  }
  return lines.join('\n') + '\n';
}


/** `sessions` sessions in eight projects, in the same order and with the same text every time. */
export function* syntheticHistory(sessions, turns) {
  seed = 42;
  for (let i = 0; i < sessions; i++) {
    const sid = `${(rnd() >>> 0).toString(16).padStart(8, '0')}-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const project = i % 8;
    const text = sessionText(sid, `/work/proj${project}`, turns, 1735725600 + i * 3600, 2500 + (rnd() % 3000));
    yield { sid, project, text };
  }
}
