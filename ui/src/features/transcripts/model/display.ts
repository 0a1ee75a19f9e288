// What the transcript view draws: display items built from the parsed
// messages, each with a header and typed blocks, tool calls beside results.
import type { NormalizedMessage } from '../../../lib/transcript/types';

export type ColorRole = 'info' | 'primary' | 'secondary' | 'accent' | 'warning' | 'error' | 'neutral' | 'muted';

/** The pictures a header may carry; the view maps each to an icon. */
export type IconName =
  | 'person'
  | 'photo'
  | 'chip'
  | 'wrench'
  | 'check-circle'
  | 'terminal'
  | 'stop-circle'
  | 'info-circle'
  | 'map'
  | 'list'
  | 'bulb'
  | 'hash'
  | 'cog';

export interface DisplayMetadata {
  icon: string;
  IconComponent?: IconName;
  iconColor?: ColorRole;
  title: string;
  borderColor: ColorRole;
  badge?: { text: string; color: ColorRole };
}

export type DisplayBlockType = 'text' | 'code' | 'json' | 'image' | 'tool_use' | 'tool_result' | 'thinking' | 'fields';

/** A 'fields' block's content: named values, each shown as written. */
export type DisplayField = [label: string, value: string];

export interface DisplayBlockMetadata {
  language?: string;
  format?: string;
  collapsed?: boolean;
  toolName?: string;
  toolUseId?: string;
  thoughtCount?: number;
}

export interface DisplayBlock {
  type: DisplayBlockType;
  content: unknown;
  metadata?: DisplayBlockMetadata;
}

export type AnyMessage = NormalizedMessage<Date | string>;

export interface DisplayMessage {
  id: string;
  timestamp: Date | string;
  displayType: 'single';
  role: 'user' | 'assistant' | 'tool' | 'system';
  displayMetadata: DisplayMetadata;
  contentBlocks: DisplayBlock[];
  originalMessage: AnyMessage;
}

export interface DisplayGroup {
  id: string;
  displayType: 'group';
  timestamp: Date | string;
  messages: [DisplayMessage, DisplayMessage];
  groupType: 'tool_pair';
}

export type DisplayItem = DisplayMessage | DisplayGroup;

export interface Timeline {
  items: DisplayItem[];
  metadata: { totalMessages: number; groupedPairs: number; provider: string };
}
