import { useEffect, useState } from 'react';
import { DATE_OPTIONS, localDateText, type DateFilter } from '../model/dateFilter';

function DateInput({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <input
      type="date"
      aria-label={label}
      placeholder={label}
      className="input input-bordered input-sm w-auto shrink-0"
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// The range inputs start at the user's own calendar date when left empty.
export function DateFilterSelect({ value, onChange }: { value: DateFilter; onChange: (f: DateFilter) => void }) {
  const [from, setFrom] = useState(value.range?.from ?? '');
  const [to, setTo] = useState(value.range?.to ?? '');
  const showRange = value.option === 'range' && !!value.range;
  useEffect(() => {
    if (value.option === 'range' && value.range) {
      setFrom(value.range.from);
      setTo(value.range.to);
    }
  }, [value]);
  const pick = (option: string) => {
    if (option === 'range') {
      const today = localDateText();
      const r = { from: from || today, to: to || today };
      setFrom(r.from);
      setTo(r.to);
      onChange({ option: 'range', range: r });
    } else onChange({ option });
  };
  return (
    // The choice keeps its width: a range beside it wraps instead of squeezing it to "R…".
    <div className="flex flex-wrap items-center justify-end gap-2">
      <select
        aria-label="Date filter"
        className="select select-bordered select-sm w-auto shrink-0"
        value={DATE_OPTIONS.some(([v]) => v === value.option) ? value.option : 'all'}
        onChange={(e) => pick(e.target.value)}
      >
        {DATE_OPTIONS.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
      {showRange && (
        <>
          <DateInput
            label="From"
            value={from}
            onChange={(v) => {
              setFrom(v);
              onChange({ option: 'range', range: { from: v, to } });
            }}
          />
          <span className="text-sm">to</span>
          <DateInput
            label="To"
            value={to}
            onChange={(v) => {
              setTo(v);
              onChange({ option: 'range', range: { from, to: v } });
            }}
          />
        </>
      )}
    </div>
  );
}
