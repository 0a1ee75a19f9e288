import type { ReactNode } from 'react';
import type { JsonValue } from '../../../lib/types';
import { scoreTone, TONE_TEXT } from '../model/format';
import { metricText, metricTone, qualityPractices, toNumber, type Direction, type MetricType, type QualityPractice, type SessionMetricsRecord } from '../model/metricsRecord';
import { localeDateTime } from '../../../lib/localeFormat';

function MetricCard({
  label,
  value,
  suffix,
  type = 'number',
  direction = 'neutral',
  tooltip,
}: {
  label: string;
  value: string | number | undefined;
  suffix?: string;
  type?: MetricType;
  direction?: Direction;
  tooltip: string;
}) {
  const n = toNumber(value);
  return (
    <div className="rounded-box border border-base-300 bg-base-100 p-3" title={tooltip} data-testid="metric-card">
      <div className={`text-xl font-bold ${TONE_TEXT[metricTone(n, type, direction)]}`}>
        {metricText(n, type)}
        {suffix && n !== undefined && <span className="ml-0.5 text-sm font-normal text-base-content/70">{suffix}</span>}
      </div>
      <div className="text-xs text-base-content/70">{label}</div>
    </div>
  );
}

function Tips({ tips }: { tips: string[] }) {
  if (tips.length === 0) return null;
  return (
    <div className="card mt-3 bg-base-200 p-3">
      <div className="font-semibold">💡 Improvement Tips</div>
      <ul className="mt-1 space-y-1 text-sm">
        {tips.map((t, i) => (
          <li key={i}>
            <span className="mr-1 text-primary">•</span>
            {t}
          </li>
        ))}
      </ul>
    </div>
  );
}

function MetricSection({ icon, title, subtitle, children }: { icon: string; title: string; subtitle: string; children: ReactNode }) {
  return (
    <section className="card border border-base-300 bg-base-100 p-4">
      <h3 className="text-lg font-bold">
        <span className="mr-2">{icon}</span>
        {title}
      </h3>
      <p className="mb-3 text-sm text-base-content/70">{subtitle}</p>
      {children}
    </section>
  );
}

const Grid = ({ children }: { children: ReactNode }) => <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-4">{children}</div>;
const Divider = ({ label }: { label: string }) => <div className="divider text-xs">{label}</div>;

const obj = (v: JsonValue | undefined): Record<string, JsonValue> | null => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
const strList = (v: JsonValue | undefined): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function Practice({ on, iconOn, iconOff, title, yes, no, badge, badgeTone, extra }: QualityPractice) {
  return (
    <div className="flex items-start gap-3 rounded-box border border-base-300 p-3">
      <span className={`text-2xl ${on ? 'text-success' : 'text-base-content/70'}`}>{on ? iconOn : iconOff}</span>
      <div className="flex-1">
        <div className="font-semibold">{title}</div>
        <div className="text-sm opacity-80">{on ? yes : no}</div>
        {extra && <div className="text-xs opacity-70">{extra}</div>}
      </div>
      <span className={`badge ${badgeTone}`}>{badge}</span>
    </div>
  );
}

function AiAssessment({ summary, score, metadata }: { summary: string | null; score: number | null; metadata: JsonValue | null }) {
  const meta = obj(metadata ?? undefined);
  const qa = obj(meta?.['quality-assessment']);
  const intent = obj(meta?.['intent-extraction']);
  const improvements = strList(qa?.improvements);
  const strengths = strList(qa?.strengths);
  const listOrText = (v: JsonValue | undefined) =>
    Array.isArray(v) ? (
      <ul className="list-disc pl-5">
        {v.map((x, i) => (
          <li key={i}>{typeof x === 'string' ? x : JSON.stringify(x)}</li>
        ))}
      </ul>
    ) : (
      <p>{typeof v === 'string' ? v : JSON.stringify(v)}</p>
    );
  const nonEmpty = (v: JsonValue | undefined) =>
    v !== undefined && v !== null && v !== '' && !(Array.isArray(v) && v.length === 0) && !(typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0);
  const tech = intent?.technologies;
  const techList = Array.isArray(tech) ? tech : tech && typeof tech === 'object' ? Object.values(tech) : [];
  return (
    <MetricSection icon="🤖" title="AI Assessment" subtitle="AI-generated quality analysis and session summary">
      {(score !== null || (summary ?? '') !== '') && (
        <div className="flex flex-col gap-4 rounded-box bg-base-200 p-4 md:flex-row">
          {score !== null && (
            <div className="md:w-48">
              <div className="text-xs font-semibold">Quality Score</div>
              <div className={`text-4xl font-bold ${TONE_TEXT[scoreTone(score)]}`}>{score}%</div>
              <div className="text-xs">{score >= 80 ? 'Excellent session quality' : score >= 60 ? 'Good session quality' : 'Room for improvement'}</div>
            </div>
          )}
          {summary && (
            <div className="flex-1">
              <div className="text-xs font-semibold">Summary</div>
              <p className="text-sm">{summary}</p>
            </div>
          )}
        </div>
      )}
      {qa && (improvements.length > 0 || strengths.length > 0) && (
        <div className="mt-3 grid grid-cols-1 gap-3 md:grid-cols-2">
          {improvements.length > 0 && (
            <div className="rounded-box border border-base-300 p-3">
              <div className="font-semibold">Areas for Improvement</div>
              {improvements.map((t, i) => (
                <div key={i} className="text-sm">
                  <span className="mr-1 text-warning">•</span>
                  {t}
                </div>
              ))}
            </div>
          )}
          {strengths.length > 0 && (
            <div className="rounded-box border border-base-300 p-3">
              <div className="font-semibold">Strengths</div>
              {strengths.map((t, i) => (
                <div key={i} className="text-sm">
                  <span className="mr-1 text-success">•</span>
                  {t}
                </div>
              ))}
            </div>
          )}
        </div>
      )}
      {intent && (
        <div className="card mt-3 border border-base-300 p-3 text-sm">
          <div className="font-semibold">Intent Extraction</div>
          {nonEmpty(intent.taskType) && (
            <div>
              Task Type: <span className="badge badge-primary">{String(intent.taskType).replace(/_/g, ' ')}</span>
            </div>
          )}
          {nonEmpty(intent.primaryGoal) && <div>Primary Goal: {String(intent.primaryGoal)}</div>}
          {techList.length > 0 && (
            <div className="flex flex-wrap items-center gap-1">
              Technologies:
              {techList.map((t, i) => (
                <span key={i} className="badge badge-outline">
                  {typeof t === 'string' ? t : JSON.stringify(t)}
                </span>
              ))}
            </div>
          )}
          {nonEmpty(intent.challenges) && (
            <div>
              Challenges: {listOrText(intent.challenges)}
            </div>
          )}
          {nonEmpty(intent.secondaryGoals) && (
            <div>
              Secondary Goals: {listOrText(intent.secondaryGoals)}
            </div>
          )}
        </div>
      )}
    </MetricSection>
  );
}

export function MetricsView({
  metrics,
  loading,
  error,
  onProcess,
  processing = false,
  aiSummary,
  aiQualityScore,
  aiMetadata,
}: {
  sessionId: string;
  metrics: SessionMetricsRecord | null;
  loading: boolean;
  error: string | null;
  onProcess?: () => void;
  processing?: boolean;
  aiSummary: string | null;
  aiQualityScore: number | null;
  aiMetadata: JsonValue | null;
}) {
  if (loading)
    return (
      <div className="flex h-64 flex-col items-center justify-center gap-2">
        <span className="loading loading-spinner loading-lg" />
        <span>Loading metrics...</span>
      </div>
    );
  if (error)
    return (
      <div role="alert" className="alert alert-error">
        Failed to load metrics: {error}
      </div>
    );
  if (!metrics)
    return (
      <div className="flex flex-col items-center gap-3 py-16 text-center">
        <span className="text-5xl opacity-70">📊</span>
        <h3 className="text-xl font-bold">No Metrics Available</h3>
        {onProcess ? (
          <>
            <p className="text-base-content/70">This session hasn't been processed yet. Process it to generate comprehensive metrics.</p>
            {processing ? (
              <button type="button" className="btn btn-primary" disabled>
                <span className="loading loading-spinner loading-sm" /> Processing...
              </button>
            ) : (
              <button type="button" className="btn btn-primary" onClick={onProcess}>
                Process Session
              </button>
            )}
          </>
        ) : (
          <p className="text-base-content/70">This session does not have a transcript file. Metrics cannot be generated for metrics-only sessions.</p>
        )}
      </div>
    );
  const m = metrics;
  const showAi = (aiSummary ?? '') !== '' || aiQualityScore !== null || aiMetadata !== null;
  return (
    <div className="space-y-4" data-testid="metrics-view">
      {showAi && <AiAssessment summary={aiSummary} score={aiQualityScore} metadata={aiMetadata} />}
      <div>
        <h2 className="text-2xl font-bold">Session Metrics</h2>
        <p className="text-sm text-base-content/70">Last updated: {m.createdAt ? localeDateTime(new Date(m.createdAt)) : 'N/A'}</p>
      </div>
      {m.usage && (
        <MetricSection icon="🔧" title="Usage Efficiency" subtitle="AI navigation efficiency and input quality analysis">
          <Grid>
            <MetricCard label="Read/Write Ratio" value={m.usage.readWriteRatio} suffix=":1" tooltip="Reads per write (lower is better - high means AI is 'lost')" />
            <MetricCard label="Input Clarity Score" value={m.usage.inputClarityScore} type="percentage" direction="higher" tooltip="Technical terms and code snippets density" />
          </Grid>
          <Tips tips={m.usage.improvementTips} />
        </MetricSection>
      )}
      {m.context && (
        <MetricSection icon="🧠" title="Context Management" subtitle="Token usage, cache efficiency, and context compaction tracking">
          <Grid>
            <MetricCard label="Total Input Tokens" value={m.context.totalInputTokens} tooltip="Sum of all input tokens sent to API across the entire session" />
            <MetricCard label="Total Output Tokens" value={m.context.totalOutputTokens} tooltip="Sum of all tokens generated by the AI (responses)" />
            <MetricCard label="Compaction Events" value={m.context.compactEventCount} direction="lower" tooltip="Number of times the session hit context limits and required compaction" />
          </Grid>
          <Divider label="Context Status" />
          <Grid>
            <MetricCard label="Current Context" value={m.context.contextLength} suffix=" tokens" tooltip="Current context window size from most recent API call" />
            <MetricCard label="Context Window" value={m.context.contextWindowSize} suffix=" tokens" tooltip="Model's maximum context capacity (Claude Sonnet 4.5: 200K)" />
            <MetricCard label="Context Usage" value={m.context.contextUtilizationPercent} type="percentage" direction="lower" tooltip="Current context as percentage of max context window" />
            <MetricCard label="Avg Tokens/Message" value={m.context.avgTokensPerMessage} tooltip="Average input tokens per message" />
          </Grid>
          <Tips tips={m.context.improvementTips} />
        </MetricSection>
      )}
      {m.error && (
        <MetricSection icon="⚠️" title="Errors & Recovery" subtitle="Error tracking and recovery patterns">
          <Grid>
            <MetricCard label="Error Count" value={m.error.errorCount} direction="lower" tooltip="Total number of errors encountered" />
            <MetricCard label="Fatal Errors" value={m.error.fatalErrors} direction="lower" tooltip="Critical errors that stopped progress" />
            <MetricCard label="Recovery Attempts" value={m.error.recoveryAttempts} tooltip="Number of times AI retried after errors" />
            <MetricCard label="Error Types" value={m.error.errorTypes.length} direction="lower" tooltip="Unique categories of errors" />
          </Grid>
          {m.error.errorTypes.length > 0 && (
            <div className="mt-3">
              <div className="text-sm font-semibold">Error Categories</div>
              <div className="flex flex-wrap gap-1">
                {m.error.errorTypes.map((t, i) => (
                  <span key={i} className="badge badge-error badge-outline">
                    {t.replace(/_/g, ' ')}
                  </span>
                ))}
              </div>
            </div>
          )}
          {m.error.lastErrorMessage && (
            <div className="mt-3">
              <div className="text-sm font-semibold">Last Error</div>
              <pre className="whitespace-pre-wrap break-words rounded bg-base-200 p-2 font-mono text-xs">{m.error.lastErrorMessage}</pre>
            </div>
          )}
          <Tips tips={m.error.improvementTips} />
        </MetricSection>
      )}
      {m.engagement && (
        <MetricSection icon="👥" title="Engagement" subtitle="User patience and session duration patterns">
          <Grid>
            <MetricCard label="Interruption Rate" value={m.engagement.interruptionRate} type="percentage" direction="lower" tooltip="Percentage of responses interrupted by user" />
            <MetricCard label="Session Length" value={m.engagement.sessionLengthMinutes} suffix=" min" tooltip="Active interaction time in minutes" />
          </Grid>
          <Tips tips={m.engagement.improvementTips} />
        </MetricSection>
      )}
      {m.quality && (
        <MetricSection icon="✓" title="Quality" subtitle="Task success rates and AI usage process quality">
          <div className="mb-3 grid grid-cols-1 gap-3 md:grid-cols-3">
            {qualityPractices(m.quality).map((p) => (
              <Practice key={p.title} {...p} />
            ))}
          </div>
          <Grid>
            <MetricCard label="Task Success Rate" value={m.quality.taskSuccessRate} type="percentage" direction="higher" tooltip="Percentage of operations that succeeded" />
            <MetricCard label="Iteration Count" value={m.quality.iterationCount} direction="lower" tooltip="Number of refinement cycles needed" />
            <MetricCard
              label="Process Quality Score"
              value={m.quality.processQualityScore}
              type="percentage"
              direction="higher"
              tooltip="Score for good AI usage practices (plan mode gives 30pts, todo tracking gives 20pts)"
            />
            <MetricCard label="Affirmations" value={m.quality.overTopAffirmations} direction="lower" tooltip="Count of over-the-top affirmations like 'You're absolutely right!'" />
          </Grid>
          <Tips tips={m.quality.improvementTips} />
        </MetricSection>
      )}
      {m.performance && (
        <MetricSection icon="⚡" title="Performance" subtitle="AI response speed and task completion efficiency">
          <Grid>
            <MetricCard label="Response Latency" value={m.performance.responseLatencyMs} type="duration" tooltip="Average time to respond to user messages" />
            <MetricCard label="Task Completion Time" value={m.performance.taskCompletionTimeMs} type="duration" tooltip="Total time to complete user's goal" />
          </Grid>
          <Tips tips={m.performance.improvementTips} />
        </MetricSection>
      )}
      {m.gitDiff && m.gitDiff.totalFiles > 0 && (
        <MetricSection icon="📊" title="Code Changes" subtitle="Git diff analysis and navigation efficiency">
          <Grid>
            <MetricCard label="Files Changed" value={m.gitDiff.totalFiles} tooltip="Total number of files modified or added" />
            <MetricCard label="Lines Added" value={m.gitDiff.linesAdded ?? 0} tooltip="Total lines added across all files" />
            <MetricCard label="Lines Removed" value={m.gitDiff.linesRemoved ?? 0} tooltip="Total lines deleted across all files" />
            <MetricCard label="Net Change" value={m.gitDiff.netLines ?? 0} tooltip="Lines added minus lines removed (growth or reduction)" />
          </Grid>
          <Divider label="Navigation Efficiency" />
          <Grid>
            <MetricCard label="Lines Read / Changed" value={m.gitDiff.linesReadPerChanged} suffix=":1" tooltip="Lines read per line changed - lower is better (efficient navigation)" />
            <MetricCard label="Reads / File" value={m.gitDiff.readsPerFile} tooltip="Read operations per file changed - lower is better" />
            <MetricCard label="Lines/Min" value={m.gitDiff.linesPerMinute} tooltip="Code velocity - lines changed per minute" />
            <MetricCard label="Lines/Tool" value={m.gitDiff.linesPerTool} tooltip="Lines changed per tool use - higher is better" />
          </Grid>
          <Tips tips={m.gitDiff.improvementTips} />
        </MetricSection>
      )}
    </div>
  );
}
