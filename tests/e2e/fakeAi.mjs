// A fake AI service on 127.0.0.1 for the window tests: answers the Anthropic
// messages call and the Gemini generateContent call with a fixed answer per
// analysis task (told apart by the prompt), and records every request. It
// answers CORS preflights, since the page calls it from its own origin.
import http from 'node:http';

export const ANSWERS = {
  summary: 'The session fixed the failing date parser and added a regression test.',
  intent:
    '{"primaryGoal":"Fix the date parser","secondaryGoals":["Add a test"],"technologies":["TypeScript"],"challenges":[],"taskType":"bug_fix"}',
  quality: '{"score":87,"reasoning":"Clear goal and quick verification.","strengths":["Clear context"],"improvements":["More tests"]}',
  phases:
    '{"phases":[{"phaseType":"execution","startStep":1,"endStep":2,"summary":"Fixed the parser","durationMs":5000}],"totalPhases":1,"pattern":"execution"}',
  other: 'ok',
};

function promptOf(body) {
  return body?.messages?.[0]?.content ?? body?.contents?.[0]?.parts?.[0]?.text ?? '';
}

export function taskOf(prompt) {
  if (prompt.includes('Generate a concise 2-3 sentence summary')) return 'summary';
  if (prompt.includes('intents and goals')) return 'intent';
  if (prompt.includes('You are evaluating the quality')) return 'quality';
  if (prompt.includes('break down the entire session')) return 'phases';
  return 'other';
}

export class FakeAi {
  requests = [];
  server = http.createServer((req, res) => {
    const cors = {
      'access-control-allow-origin': req.headers.origin ?? '*',
      'access-control-allow-headers': req.headers['access-control-request-headers'] ?? '*',
      'access-control-allow-methods': 'POST, OPTIONS',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(data);
      } catch {
        // recorded as null
      }
      const task = taskOf(promptOf(body));
      this.requests.push({ path: req.url ?? '', headers: req.headers, body, task });
      const text = ANSWERS[task];
      const json = (req.url ?? '').includes(':generateContent')
        ? { candidates: [{ content: { parts: [{ text }] } }], usageMetadata: { promptTokenCount: 3, candidatesTokenCount: 4 } }
        : { content: [{ type: 'text', text }], usage: { input_tokens: 3, output_tokens: 4 } };
      res.writeHead(200, { 'content-type': 'application/json', ...cors });
      res.end(JSON.stringify(json));
    });
  });

  get origin() {
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  start() {
    return new Promise((r) => this.server.listen(0, '127.0.0.1', () => r()));
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}
