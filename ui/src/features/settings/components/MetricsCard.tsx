import { useConfigStore } from '../../../stores/configStore';
import { Card } from './Card';

function Slider({
  label,
  suffix,
  value,
  min,
  max,
  step,
  ticks,
  help,
  onChange,
}: {
  label: string;
  suffix: string;
  value: number;
  min: number;
  max: number;
  step: number;
  ticks: string[];
  help: string;
  onChange: (v: number) => void;
}) {
  return (
    <div>
      <div className="mb-1 flex justify-between">
        <span className="font-medium">{label}</span>
        <span className="font-mono text-sm">
          {value}
          {suffix}
        </span>
      </div>
      <input
        type="range"
        className="range range-primary range-sm w-full"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Math.round(Number(e.target.value)))}
      />
      <div className="mt-1 flex justify-between text-xs text-base-content/70">
        {ticks.map((t) => (
          <span key={t}>{t}</span>
        ))}
      </div>
      <p className="mt-1 text-xs text-base-content/70">{help}</p>
    </div>
  );
}

export function MetricsCard() {
  const config = useConfigStore((s) => s.systemConfig);
  const update = useConfigStore((s) => s.updateSystemConfig);
  return (
    <Card title="Metrics Processing">
      <p className="text-sm text-base-content/70">Configure when metrics are processed for your sessions.</p>
      <Slider
        label="Core Metrics Debounce"
        suffix="s"
        value={config.coreMetricsDebounceSeconds || 10}
        min={5}
        max={60}
        step={5}
        ticks={['5s', '30s', '60s']}
        help="Wait time after file activity stops before processing core metrics"
        onChange={(v) => update({ coreMetricsDebounceSeconds: v })}
      />
      <Slider
        label="AI Processing Delay"
        suffix="m"
        value={config.aiProcessingDelayMinutes || 10}
        min={1}
        max={60}
        step={1}
        ticks={['1m', '30m', '60m']}
        help="Wait time after session ends before processing AI summaries (requires API key)"
        onChange={(v) => update({ aiProcessingDelayMinutes: v })}
      />
      <div className="space-y-1 rounded-box bg-info/10 p-4 text-sm">
        <p>
          <strong>Core Metrics:</strong> Basic statistics (performance, usage, errors) processed locally without AI.
        </p>
        <p>
          <strong>AI Processing:</strong> Advanced summaries and quality scores generated using your configured AI API.
        </p>
      </div>
    </Card>
  );
}
