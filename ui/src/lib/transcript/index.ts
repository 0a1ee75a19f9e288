// The normalized transcript and its parsers: shared by the view, the metrics and the analysis.
export * from './types';
export { ParserRegistry, parserRegistry } from './parserRegistry';
export { BaseTranscriptParser, MAX_LINE_CHARS, nonBlankLines, parseTimestampValue, runToEnd } from './parsers/base';
export { ClaudeCodeTranscriptParser } from './parsers/claudeCode';
export { CodexTranscriptParser } from './parsers/codex';
export { CopilotTranscriptParser } from './parsers/copilot';
export { GeminiTranscriptParser } from './parsers/gemini';
export { OpenCodeTranscriptParser } from './parsers/openCode';
