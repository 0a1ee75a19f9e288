/** A row of radio buttons, one a choice, under its group's label. */
export function OptionGroup<V extends string>({
  label,
  name,
  options,
  value,
  disabled,
  onPick,
}: {
  label: string;
  name: string;
  options: readonly { value: V; label: string }[];
  value: string;
  disabled: boolean;
  onPick: (v: V) => void;
}) {
  return (
    <div className="flex flex-wrap gap-4" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <label key={o.value} className="label cursor-pointer gap-2 text-base-content">
          <input
            type="radio"
            className="radio radio-primary radio-sm"
            name={name}
            checked={value === o.value}
            disabled={disabled}
            onChange={() => onPick(o.value)}
          />
          {o.label}
        </label>
      ))}
    </div>
  );
}
