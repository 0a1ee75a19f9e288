import type { Timeline } from './display';
import { parserRegistry, type ParserRegistry } from '../../../lib/transcript/parserRegistry';
import { runToEnd } from '../../../lib/transcript/parsers/base';
import { timelineRegistry, type TimelineProcessorRegistry } from './timelineProviders';
import type { NormalizedMessage } from '../../../lib/transcript/types';

/** What the transcript view holds for one session. */
export interface SessionContent {
  messages: NormalizedMessage<string>[];
  timeline: Timeline;
  fileContent: string;
  /** Lines of the transcript that could not be read and were left out. */
  unreadableLines: number;
  /** Whether some bytes were not UTF-8 (the file reader gives each bad sequence as U+FFFD). */
  unreadableCharacters: boolean;
}

export const hasUnreadableCharacters = (text: string): boolean => text.includes('\uFFFD');

function isoTimestamp(t: unknown): string {
  return t instanceof Date ? t.toISOString() : (t as string);
}

/** Parses a transcript text and builds its timeline; throws the parser's errors. */
export function buildSessionContent(
  provider: string,
  text: string,
  parsers: ParserRegistry = parserRegistry,
  timelines: TimelineProcessorRegistry = timelineRegistry,
): SessionContent {
  return runToEnd(buildSessionContentSteps(provider, text, parsers, timelines));
}

/** `buildSessionContent` yielding now and then while it parses, for a caller that gives the page its turns. */
export function* buildSessionContentSteps(
  provider: string,
  text: string,
  parsers: ParserRegistry = parserRegistry,
  timelines: TimelineProcessorRegistry = timelineRegistry,
): Generator<void, SessionContent> {
  const parser = parsers.getParser(provider);
  if (!parser) throw new Error(`No parser found for provider: ${provider}`);
  const session = yield* parser.parseSteps(text);
  const messages = session.messages.map((m) => ({ ...m, timestamp: isoTimestamp(m.timestamp) }));
  const timeline = timelines.getProcessor(provider).process(messages);
  return {
    messages,
    timeline,
    fileContent: text,
    unreadableLines: session.metadata.unreadableLines,
    unreadableCharacters: hasUnreadableCharacters(text),
  };
}
