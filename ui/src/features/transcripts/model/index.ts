// What the rest of the interface (metrics, analysis, the view) takes from here.
export * from './types';
export { ParserRegistry, parserRegistry } from './parserRegistry';
export { BaseTranscriptParser, MAX_LINE_CHARS, nonBlankLines, parseTimestampValue, runToEnd } from './parsers/base';
export { ClaudeCodeTranscriptParser } from './parsers/claudeCode';
export { CodexTranscriptParser } from './parsers/codex';
export { CopilotTranscriptParser } from './parsers/copilot';
export { GeminiTranscriptParser } from './parsers/gemini';
export { OpenCodeTranscriptParser } from './parsers/openCode';
export { buildSessionContent, type SessionContent } from './sessionContent';
export * from './display';
export { TimelineProcessor } from './timelineProcessor';
export { TimelineProcessorRegistry, timelineRegistry } from './timelineProviders';
