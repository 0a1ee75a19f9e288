import type { NormalizedMessage, NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import { above, below, extractContent, getPrimaryText, ratio, round } from './helpers';
import type { Metrics } from './types';

const INTERRUPTION_MARKS = ['[Request interrupted by user for tool use]', '[Request interrupted by user]', 'Request interrupted by user'];

// The parsers give a bare interruption a type of its own; a user message
// that carries the mark among other text is one too.
export function isInterruption(m: NormalizedMessage): boolean {
  if (m.type === 'interruption') return true;
  if (m.type !== 'user_input') return false;
  const t = getPrimaryText(m);
  return INTERRUPTION_MARKS.some((s) => t.includes(s));
}

/** Copilot info entries that report a cancelled request. */
export function countCancellations(messages: NormalizedMessage[]): number {
  let n = 0;
  for (const m of messages) {
    if (m.metadata.entryType !== 'info') continue;
    const t = getPrimaryText(m).toLowerCase();
    if (t.includes('cancelled') || t.includes('canceled')) n++;
  }
  return n;
}

const byType = (s: NormalizedSession, type: string) => s.messages.filter((m) => m.type === type);

export class EngagementProcessor extends BaseMetricProcessor {
  readonly name = 'engagement';
  readonly metricType = 'engagement' as const;
  readonly description = 'Measures interruption rate and session length for user engagement';

  process(session: NormalizedSession): Metrics {
    const users = byType(session, 'user_input');
    const assistants = byType(session, 'assistant_response');
    if (users.length === 0 || assistants.length === 0)
      return { interruption_rate: assistants.length === 0 ? null : 0, session_length_minutes: 0 };
    const interruptions = this.interruptions(session, users);
    const rate = round((interruptions / assistants.length) * 100);
    const minutes = round(session.duration / 60000);
    const tips: string[] = [];
    if (rate > 50)
      tips.push(
        'High interruption rate - consider whether initial prompt provided enough context',
        'Note: Some interruptions are effective steering when AI goes off track',
      );
    if (minutes > 60)
      tips.push(
        "Long session - complex tasks take time, ensure you're making steady progress",
        'Consider whether initial requirements and context were comprehensive',
      );
    this.closingTips(session, rate, minutes, tips);
    return {
      interruption_rate: rate,
      session_length_minutes: minutes,
      metadata: { total_interruptions: interruptions, total_responses: assistants.length, improvement_tips: tips },
    };
  }

  protected interruptions(session: NormalizedSession, _users: NormalizedMessage[]): number {
    return session.messages.filter(isInterruption).length;
  }

  protected closingTips(_session: NormalizedSession, rate: number, minutes: number, tips: string[]): void {
    if (rate < 10 && minutes < 30) tips.push('Excellent collaboration! Efficient session with minimal course corrections');
  }
}

export class CopilotEngagementProcessor extends EngagementProcessor {
  protected interruptions(session: NormalizedSession, users: NormalizedMessage[]): number {
    return super.interruptions(session, users) + countCancellations(session.messages);
  }

  protected closingTips(session: NormalizedSession, rate: number, minutes: number, tips: string[]): void {
    const msgs = session.messages;
    let turns = 0;
    for (let i = 0; i < msgs.length; i++)
      if (msgs[i].type === 'user_input' && (i === 0 || msgs[i - 1].type !== 'user_input')) turns++;
    if (turns > 20)
      tips.push(
        'Many conversation turns - consider providing more comprehensive context upfront',
        'Try bundling related requests to reduce back-and-forth',
      );
    if (rate < 10 && minutes < 30)
      tips.push(
        turns <= 10
          ? '⚡ Great collaboration! Efficient session with clear direction'
          : '✨ Good collaboration! Effective steering with reasonable session length',
      );
  }
}

const GEMINI_REDIRECTS = ['wait', 'stop', 'actually', 'no, '];

export class GeminiEngagementProcessor extends BaseMetricProcessor {
  readonly name = 'gemini-engagement';
  readonly metricType = 'engagement' as const;
  readonly description = 'Analyzes user engagement patterns and conversation flow';

  process(session: NormalizedSession): Metrics {
    const msgs = session.messages;
    const users = byType(session, 'user_input');
    const assistants = byType(session, 'assistant_response');
    const total = msgs.length;
    let turns = 0;
    let interruptions = 0;
    for (let i = 0; i < total; i++) {
      if (msgs[i].type !== 'user_input') continue;
      if (i + 1 < total && msgs[i + 1].type === 'assistant_response') turns++;
      if (i === 0) continue;
      if (msgs[i - 1].type === 'user_input') interruptions++;
      else {
        const t = extractContent(msgs[i]).toLowerCase();
        if (GEMINI_REDIRECTS.some((w) => t.includes(w))) interruptions++;
      }
    }
    const gap = total > 1 ? session.duration / (total - 1) : 0;
    const userLength = users.length ? users.reduce((s, m) => s + getPrimaryText(m).length, 0) / users.length : 0;
    const turnsScore = Math.min(100, (turns / 10) * 100);
    const frequencyScore = gap === 0 ? 0 : Math.max(0, 100 - ((gap / 60000 - 1) / 9) * 100);
    const depthScore = Math.min(100, (userLength / 200) * 100);
    const score = turnsScore * 0.4 + frequencyScore * 0.3 + depthScore * 0.3;
    const balance = total === 0 ? 100 : (1 - 2 * Math.abs(0.5 - users.length / total)) * 100;
    const rate = ratio(interruptions * 100, assistants.length);
    const tips: string[] = [];
    if (above(rate, 30)) tips.push('High interruption rate - consider letting the model complete responses before redirecting');
    else if (below(rate, 10)) tips.push('Low interruption rate - good flow and minimal redirections');
    if (score > 75) tips.push('High engagement! Good back-and-forth conversation with detailed inputs');
    else if (score < 40) tips.push('Low engagement - try more detailed messages and questions');
    if (balance < 50) tips.push('Unbalanced conversation - aim for more equal turns between user and assistant');
    if (turns < 3) tips.push('Short session - longer conversations often yield better results');
    else if (turns > 20) tips.push('Extended session with many exchanges - great for complex tasks');
    return {
      interruption_rate: rate,
      session_length_minutes: session.duration / 60000,
      metadata: { total_interruptions: interruptions, total_responses: assistants.length, improvement_tips: tips },
    };
  }
}
