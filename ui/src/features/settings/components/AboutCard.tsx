import { useEffect, useRef } from 'react';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { useUpdater } from '../model/useUpdater';
import { Card } from './Card';

export function AboutCard() {
  const u = useUpdater();
  const rows: [string, string, string?][] = [
    ['Version', u.currentVersion ?? ''],
    ...(u.hasUpdate ? [['Latest Version', u.latestVersion ?? '', 'text-warning'] as [string, string, string]] : []),
    ['Build', 'Desktop'],
    ['Platform', 'GTK + WebKitGTK'],
  ];
  const busy = u.isDownloading || u.isInstalling;
  // The check's answer is drawn above the button: the button that has the focus stays in view.
  const check = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (check.current && document.activeElement === check.current) check.current.scrollIntoView?.({ block: 'nearest' });
  }, [u.isChecking, u.error, u.hasUpdate]);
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
          {/* Busy, not disabled: a disabled button drops the focus it has. */}
          <button
            ref={check}
            className={`btn btn-outline w-full ${u.isChecking ? 'btn-disabled' : ''}`}
            aria-disabled={u.isChecking || undefined}
            onClick={() => {
              if (!u.isChecking) void u.checkForUpdates();
            }}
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
