import { flowDuration, PHASE_COLOR, phaseDuration, phaseLook, type PhaseAnalysis } from '../model/phases';
import { SIcon, type SessionIconName } from './icons';
import { localeTime } from '../../../lib/localeFormat';

const PICTURE: Record<string, SessionIconName> = {
  document: 'document',
  search: 'search',
  pencil: 'pencil',
  'thumbs-up': 'thumbs-up',
  bolt: 'bolt',
  stop: 'stop',
  clipboard: 'clipboard',
  'check-circle': 'check-circle',
  wrench: 'wrench',
  sparkles: 'sparkles',
  question: 'question',
};

function Stat({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="stat p-2">
      <div className="stat-title text-xs">{label}</div>
      <div className="stat-value text-xl">{value}</div>
    </div>
  );
}

export function PhaseTimeline({ analysis }: { analysis: PhaseAnalysis }) {
  return (
    <div className="space-y-3" data-testid="phase-timeline">
      <div className="card border border-base-300 bg-base-100 p-4">
        <h3 className="font-bold">Session Flow</h3>
        <div className="stats stats-horizontal">
          <Stat label="Total Phases" value={analysis.totalPhases} />
          <Stat label="Total Steps" value={analysis.totalSteps} />
          <Stat label="Duration" value={flowDuration(analysis.sessionDurationMs)} />
        </div>
        {analysis.pattern !== '' && (
          <div className="mt-2 rounded bg-base-200 p-2">
            <div className="text-xs font-semibold">Pattern</div>
            <div className="break-words font-mono text-xs">{analysis.pattern}</div>
          </div>
        )}
      </div>
      {analysis.phases.map((p, i) => {
        const look = phaseLook(p.phaseType);
        const color = PHASE_COLOR[look.color];
        const started = p.timestamp ? new Date(p.timestamp) : null;
        return (
          <div key={i} className="card border border-base-300 bg-base-100 p-3 font-mono shadow-sm" style={{ borderLeft: `4px solid ${color}` }}>
            <div className="flex items-center gap-2 font-semibold" style={{ color }}>
              <SIcon name={PICTURE[look.picture]} />
              <span>{look.label}</span>
            </div>
            <div className="flex flex-wrap gap-x-4 text-xs">
              <span>
                Steps: {p.startStep}-{p.endStep} <span className="opacity-70">({p.stepCount} messages)</span>
              </span>
              <span>Duration: {phaseDuration(p.durationMs)}</span>
              {started && !Number.isNaN(started.getTime()) && (
                <span>Started: {localeTime(started, 'en-US', { hour: '2-digit', minute: '2-digit', second: '2-digit' })}</span>
              )}
            </div>
            <p className="mt-1 text-sm">{p.summary}</p>
          </div>
        );
      })}
    </div>
  );
}
