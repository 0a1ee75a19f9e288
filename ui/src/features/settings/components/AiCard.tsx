import { useEffect, useId, useState, type FormEvent } from 'react';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { useConfigStore, type AiProviderName } from '../../../stores/configStore';
import { addressFieldError, DEFAULT_AI_SETTINGS, modelFieldError } from '../../ai';
import { Card } from './Card';

const KEY_FIELDS: { name: AiProviderName; label: string; note: string; configured: string; placeholder: string }[] = [
  {
    name: 'claude',
    label: 'Claude API Key',
    note: 'For session summaries & quality scores',
    configured: '✓ Claude API key configured',
    placeholder: 'sk-ant-...',
  },
  {
    name: 'gemini',
    label: 'Gemini API Key',
    note: 'Alternative to Claude',
    configured: '✓ Gemini API key configured',
    placeholder: 'AIza...',
  },
];

export function AiCard() {
  const error = useConfigStore((s) => s.aiKeyError);
  return (
    <Card title="AI Processing" tour="ai-processing">
      <p className="text-sm text-base-content/70">
        Configure API keys to enable AI-powered session summaries and quality assessments. Keys are stored locally and never sent to
        Korvel servers.
      </p>
      {KEY_FIELDS.map((f) => (
        <KeyField key={f.name} {...f} />
      ))}
      <ServiceFields name="claude" title="Claude service" defaults={DEFAULT_AI_SETTINGS.claude} />
      <ServiceFields name="gemini" title="Gemini service" defaults={DEFAULT_AI_SETTINGS.gemini} />
      {error && (
        <div role="alert" className="alert alert-error alert-soft text-sm">
          <Icon name="xCircle" /> <span>{error}</span>
        </div>
      )}
      <div className="rounded-box bg-info/10 p-4 text-sm">
        <p className="font-semibold">How to get API keys:</p>
        <p>
          • Claude:{' '}
          <a className="link link-info" href="https://console.anthropic.com/settings/keys" target="_blank" rel="noopener noreferrer">
            console.anthropic.com
          </a>
        </p>
        <p>
          • Gemini:{' '}
          <a className="link link-info" href="https://aistudio.google.com/app/apikey" target="_blank" rel="noopener noreferrer">
            aistudio.google.com
          </a>
        </p>
      </div>
    </Card>
  );
}

function KeyField({ name, label, note, configured, placeholder }: (typeof KEY_FIELDS)[number]) {
  const stored = useConfigStore((s) => s.aiApiKeys[name]);
  const saved = useConfigStore((s) => s.savedAiApiKeys[name]);
  const setKey = useConfigStore((s) => s.setAiApiKey);
  const deleteKey = useConfigStore((s) => s.deleteAiApiKey);
  const [text, setText] = useState(stored ?? '');
  const [shown, setShown] = useState(false);
  const [saving, setSaving] = useState(false);
  // Keys read from the key file after the screen opened fill an untouched field.
  const [touched, setTouched] = useState(false);
  useEffect(() => {
    if (!touched && stored) setText(stored);
  }, [stored, touched]);
  const unchanged = text.trim() === (stored ?? '');
  const run = async (p: Promise<boolean>) => {
    setSaving(true);
    await p;
    setSaving(false);
  };
  const canSave = !!text.trim() && !(unchanged && saved === stored) && !saving;
  // A form, so that Enter in the field saves as the button does.
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canSave) void run(setKey(name, text));
  };
  return (
    <form className="space-y-1" onSubmit={submit}>
      <div className="flex items-baseline gap-2">
        <span className="font-medium">{label}</span>
        <span className="text-xs text-base-content/70">{note}</span>
      </div>
      <div className="flex gap-2">
        <label className="input flex-1">
          <input
            type={shown ? 'text' : 'password'}
            className="grow font-mono"
            aria-label={label}
            value={text}
            placeholder={placeholder}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => {
              setTouched(true);
              setText(e.target.value);
            }}
          />
          <button
            type="button"
            className="btn btn-ghost btn-xs"
            title={shown ? 'Hide key' : 'Show key'}
            aria-label={shown ? 'Hide key' : 'Show key'}
            onClick={() => setShown(!shown)}
          >
            <Icon name={shown ? 'eyeOff' : 'eye'} className="h-4 w-4" />
          </button>
        </label>
        <button type="submit" className="btn btn-primary" disabled={!canSave}>
          {saving ? <Spinner size="xs" /> : 'Save'}
        </button>
        {stored && (
          <button
            type="button"
            className="btn btn-error btn-outline"
            disabled={saving}
            onClick={() => {
              setText('');
              void run(deleteKey(name));
            }}
          >
            Clear
          </button>
        )}
      </div>
      {saved && saved === stored && <p className="text-xs text-success">{configured}</p>}
    </form>
  );
}

function ServiceField({
  label,
  value,
  placeholder,
  error,
  onChange,
}: {
  label: string;
  value: string;
  placeholder: string;
  error: string | null;
  onChange: (v: string) => void;
}) {
  const id = useId();
  return (
    <label className="block flex-1">
      <span className="mb-1 block text-sm">{label}</span>
      <input
        type="text"
        className={`input w-full font-mono text-sm ${error ? 'input-error' : ''}`}
        value={value}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? id : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {error && (
        <span id={id} className="mt-1 block text-xs text-error">
          {error}
        </span>
      )}
    </label>
  );
}

// Where one AI service is reached and which model it runs; empty fields take the defaults.
function ServiceFields({ name, title, defaults }: { name: AiProviderName; title: string; defaults: { baseUrl: string; model: string } }) {
  const stored = useConfigStore((s) => s.systemConfig.aiServices[name]);
  const services = useConfigStore((s) => s.systemConfig.aiServices);
  const update = useConfigStore((s) => s.updateSystemConfig);
  const [address, setAddress] = useState(stored?.baseUrl ?? '');
  const [model, setModel] = useState(stored?.model ?? '');
  const [saved, setSaved] = useState(false);
  const addressError = addressFieldError(address, name);
  const modelError = modelFieldError(model);
  const changed = address.trim() !== (stored?.baseUrl ?? '') || model.trim() !== (stored?.model ?? '');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (addressError || modelError || !changed) return;
    const choice = { baseUrl: address.trim() || undefined, model: model.trim() || undefined };
    const next = { ...services };
    if (choice.baseUrl || choice.model) next[name] = choice;
    else delete next[name];
    update({ aiServices: next });
    setSaved(true);
  };
  const edit = (set: (v: string) => void) => (v: string) => {
    set(v);
    setSaved(false);
  };
  return (
    <form className="space-y-2 rounded-box border border-base-300 p-3" onSubmit={submit} data-testid={`ai-service-${name}`}>
      <div className="font-medium">{title}</div>
      <div className="flex flex-col gap-3 md:flex-row">
        <ServiceField label="Address" value={address} placeholder={defaults.baseUrl} error={addressError} onChange={edit(setAddress)} />
        <ServiceField label="Model" value={model} placeholder={defaults.model} error={modelError} onChange={edit(setModel)} />
      </div>
      <div className="flex items-center gap-3">
        <button type="submit" className="btn btn-sm btn-primary" disabled={!changed || !!addressError || !!modelError}>
          Save
        </button>
        <span className="text-xs text-base-content/70" role="status">
          {saved && !changed ? 'Saved.' : 'Empty fields use the default shown.'}
        </span>
      </div>
    </form>
  );
}
