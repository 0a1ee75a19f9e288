import { useEffect, useId, useState, type FormEvent, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { isNotAvailable } from '../../../lib/errors';
import { useConfigStore, type AiProviderName } from '../../../stores/configStore';
import { useOnboardingStore } from '../../../stores/onboardingStore';
import { addressFieldError, DEFAULT_AI_SETTINGS, modelFieldError } from '../../ai';
import { useUpdater } from '../model/useUpdater';
import { avatarLetter, displayName, useAuth, type AuthUser } from '../api/auth';
import { PageHeader } from '../../../components/PageHeader';

export const DEFAULT_SERVER_URL = 'https://app.korvel.dev';
const EXAMPLE_SERVER_URL = 'https://korvel.example.com';

function Card({ title, children, tour }: { title: string; children: ReactNode; tour?: string }) {
  return (
    <section className="card border border-base-300 bg-base-100 shadow-sm" data-tour={tour}>
      <div className="card-body gap-4">
        <h2 className="card-title">{title}</h2>
        {children}
      </div>
    </section>
  );
}

export function SettingsPage() {
  const navigate = useNavigate();
  return (
    <div className="space-y-6">
      <PageHeader title="Settings" subtitle="Manage your account and application settings" row="nowrap">
        <button className="btn btn-sm btn-outline" onClick={() => navigate('/logs')}>
          <Icon name="document" className="h-4 w-4" /> Logs
        </button>
      </PageHeader>
      <AccountCard />
      <AiCard />
      <TourCard />
      <MetricsCard />
      <AboutCard />
    </div>
  );
}

function Avatar({ user, size }: { user: AuthUser; size: string }) {
  if (user.avatarUrl) return <img src={user.avatarUrl} alt="" className={`${size} rounded-full object-cover`} />;
  return (
    <span className={`${size} flex items-center justify-center rounded-full bg-primary text-xl font-bold text-primary-content`}>
      {avatarLetter(user)}
    </span>
  );
}

function AccountCard() {
  const { user, logout, isLoggingOut } = useAuth();
  return (
    <Card title="Account">
      {user ? (
        <>
          <div className="flex items-center gap-4">
            <Avatar user={user} size="h-16 w-16" />
            <div>
              <div className="text-lg font-semibold">{displayName(user)}</div>
              <div className="text-sm text-base-content/70">@{user.username}</div>
            </div>
          </div>
          <div className="divider my-0" />
          <div className="flex items-center justify-between gap-3 text-sm">
            <span className="text-base-content/70">Connected Server</span>
            <span className="flex items-center gap-2 font-mono">
              <span className="h-2 w-2 rounded-full bg-success" /> {user.serverUrl}
            </span>
          </div>
          {user.tenantName && (
            <div className="flex items-center justify-between text-sm">
              <span className="text-base-content/70">Organization</span>
              <span>{user.tenantName}</span>
            </div>
          )}
          <div className="divider my-0" />
          <button className="btn btn-error btn-outline btn-sm w-fit" disabled={isLoggingOut} onClick={() => logout().catch(() => {})}>
            <Icon name="logout" className="h-4 w-4" /> Logout
          </button>
        </>
      ) : (
        <>
          <p className="text-base-content/70">Login to enable cloud sync features and access your sessions across devices.</p>
          <LoginForm />
        </>
      )}
    </Card>
  );
}

function LoginForm() {
  const { login, isLoggingIn, loginError, cancelLogin } = useAuth();
  const [address, setAddress] = useState(DEFAULT_SERVER_URL);
  const [showAddress, setShowAddress] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // A failed or timed-out sign-in leaves the form as it was.
    login(address).catch(() => {});
  };
  return (
    <form className="card relative mx-auto w-full max-w-md border border-base-300 bg-base-200/50" onSubmit={submit}>
      <div className="card-body items-center gap-3">
        <button
          type="button"
          className="btn btn-circle btn-ghost btn-sm absolute right-3 top-3 tooltip tooltip-left"
          data-tip="Settings"
          aria-label="Settings"
          disabled={isLoggingIn}
          onClick={() => setShowAddress(!showAddress)}
        >
          <Icon name="cog" className="h-4 w-4" />
        </button>
        <div className="flex items-center gap-2">
          <img src="/logo-32-optimized.png" alt="Korvel" className="h-8 w-8" />
          <span className="text-xl font-bold">Korvel</span>
        </div>
        <p className="text-sm text-base-content/70">Sign In to Continue</p>
        {showAddress && (
          <label className="w-full">
            <span className="label mb-1 text-sm">Server URL</span>
            <input
              type="url"
              className="input w-full"
              value={address}
              placeholder={EXAMPLE_SERVER_URL}
              disabled={isLoggingIn}
              required
              onChange={(e) => setAddress(e.target.value)}
            />
          </label>
        )}
        <button type="submit" className="btn btn-primary w-full" disabled={isLoggingIn || !address}>
          {isLoggingIn ? (
            <>
              <Spinner size="xs" /> Waiting for the browser...
            </>
          ) : (
            'Sign In'
          )}
        </button>
        {isLoggingIn ? (
          <div className="flex w-full items-center gap-2" role="status" data-testid="login-waiting">
            <p className="flex-1 text-xs text-base-content/70">Finish signing in in the browser window that opened; this page waits for it.</p>
            <button type="button" className="btn btn-ghost btn-sm" onClick={cancelLogin}>
              Cancel
            </button>
          </div>
        ) : (
          <p className="text-xs text-base-content/70">This will open your browser to complete the OAuth flow</p>
        )}
        {isNotAvailable(loginError) && (
          <p role="alert" className="text-sm text-warning">
            Signing in is not available in this version yet.
          </p>
        )}
      </div>
    </form>
  );
}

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

function AiCard() {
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
  const addressError = addressFieldError(address);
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

function TourCard() {
  const navigate = useNavigate();
  const completed = useOnboardingStore((s) => s.hasCompletedTour);
  const resetTour = useOnboardingStore((s) => s.resetTour);
  return (
    <Card title="Help & Tour">
      <p className="text-sm text-base-content/70">
        Take a guided tour of Korvel to learn how to configure providers, sync sessions, and view analytics.
      </p>
      <div className="flex items-center justify-between gap-4">
        <div>
          <div className="font-medium">Onboarding Tour</div>
          <div className="text-sm text-base-content/70">
            {completed ? 'Restart the tour to see how to use Korvel' : 'Start the tour to learn about Korvel features'}
          </div>
        </div>
        <button
          className="btn btn-primary btn-sm"
          onClick={() => {
            navigate('/');
            setTimeout(resetTour, 100);
          }}
        >
          <Icon name="question" className="h-4 w-4" /> {completed ? 'Restart Tour' : 'Start Tour'}
        </button>
      </div>
    </Card>
  );
}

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

function MetricsCard() {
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

function AboutCard() {
  const u = useUpdater();
  const rows: [string, string, string?][] = [
    ['Version', u.currentVersion ?? ''],
    ...(u.hasUpdate ? [['Latest Version', u.latestVersion ?? '', 'text-warning'] as [string, string, string]] : []),
    ['Build', 'Desktop'],
    ['Platform', 'GTK + WebKitGTK'],
  ];
  const busy = u.isDownloading || u.isInstalling;
  return (
    <Card title="About">
      <dl className="grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 text-sm">
        {rows.map(([k, v, cls]) => (
          <div key={k} className="contents">
            <dt className="text-base-content/70">{k}</dt>
            <dd className={`font-mono ${cls ?? ''}`} data-testid={`about-${k.toLowerCase().replace(' ', '-')}`}>
              {v}
            </dd>
          </div>
        ))}
      </dl>
      {u.error && (
        <>
          <div className="divider my-0" />
          <div role="alert" className="alert alert-error" data-testid="update-error">
            <Icon name="xCircle" />
            <div>
              <h3 className="font-bold">Update Error</h3>
              <div className="text-sm">{u.error}</div>
            </div>
          </div>
        </>
      )}
      {u.isUpToDate && (
        <>
          <div className="divider my-0" />
          <div role="alert" className="alert alert-success" data-testid="update-up-to-date">
            <Icon name="checkCircle" />
            <div>
              <h3 className="font-bold">App is Up to Date</h3>
              <div className="text-sm">You're running the latest version {u.currentVersion ?? ''}</div>
            </div>
          </div>
        </>
      )}
      {u.hasUpdate ? (
        <>
          <div className="divider my-0" />
          <div role="alert" className="alert alert-success" data-testid="update-available">
            <Icon name="upload" />
            <div>
              <h3 className="font-bold">Update Available</h3>
              <div className="text-sm">
                Version {u.latestVersion} is now available. Click below to download and install.
              </div>
            </div>
          </div>
          {busy ? (
            <div className="space-y-2" data-testid="update-progress">
              <div className="flex justify-between text-sm">
                <span>{u.isInstalling ? 'Installing...' : 'Downloading...'}</span>
                {!u.isInstalling && <span>{u.downloadProgress}%</span>}
              </div>
              <progress className="progress progress-success w-full" value={u.downloadProgress} max={100} />
            </div>
          ) : (
            <button className="btn btn-success w-full" onClick={() => void u.downloadAndInstall()}>
              <Icon name="download" className="h-4 w-4" /> Download and Install Update
            </button>
          )}
        </>
      ) : (
        <>
          <div className="divider my-0" />
          <button
            className="btn btn-outline w-full"
            disabled={u.isChecking}
            onClick={() => void u.checkForUpdates()}
          >
            {u.isChecking ? (
              <>
                <Spinner size="sm" /> Checking for updates...
              </>
            ) : (
              <>
                <Icon name="refresh" className="h-4 w-4" /> Check for Updates
              </>
            )}
          </button>
        </>
      )}
    </Card>
  );
}
