import { useEffect, useState } from 'react';
import { invokeCommand } from '../lib/commands';
import { useNativeEvent } from '../lib/nativeEvents';
import type { StoreNotice as Notice } from '../lib/types';
import { Icon } from './Icon';

export const STORE_NOTICE_EVENT = 'store-notice';

const KINDS = ['damaged', 'newer', 'unusable', 'unavailable'] as const;

export const STORE_NOTICE_TITLES: Record<Notice['kind'], string> = {
  damaged: 'The session database was damaged and a new one was started',
  newer: 'A newer version of Korvel Desktop wrote the session database',
  unusable: 'Recording is off: the session database is damaged',
  unavailable: 'Recording is off: the session database could not be opened',
};

/** The notice the native side sent, or null for anything else. */
export function readStoreNotice(v: unknown): Notice | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (!KINDS.includes(o.kind as Notice['kind'])) return null;
  if (typeof o.message !== 'string' || typeof o.file !== 'string') return null;
  if (o.keptFile !== null && typeof o.keptFile !== 'string') return null;
  return { kind: o.kind as Notice['kind'], message: o.message, file: o.file, keptFile: o.keptFile };
}

/**
 * What the native side found of the session database at start. It is sent
 * as an event, which may come before the page listens, and asked for once.
 */
export function StoreNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    let gone = false;
    invokeCommand('get_store_notice')
      .then((v) => {
        if (!gone) setNotice((cur) => cur ?? readStoreNotice(v));
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);
  useNativeEvent<unknown>(STORE_NOTICE_EVENT, (payload) => {
    const n = readStoreNotice(payload);
    if (n) setNotice(n);
  });
  if (!notice || dismissed) return null;
  // Only the damaged store's notice is news; the others hold for the whole run.
  const closable = notice.kind === 'damaged';
  return (
    <div role="alert" className="alert alert-warning alert-soft mx-auto mb-4 w-full max-w-7xl items-start" data-testid="store-notice">
      <Icon name="warning" />
      <div className="min-w-0 flex-1 text-sm">
        <h2 className="font-bold">{STORE_NOTICE_TITLES[notice.kind]}</h2>
        <p>{notice.message}</p>
        {notice.keptFile ? (
          <p>
            The old file is kept at <code className="break-all rounded bg-base-200 px-1">{notice.keptFile}</code>.
          </p>
        ) : (
          <p>
            Database: <code className="break-all rounded bg-base-200 px-1">{notice.file}</code>
          </p>
        )}
      </div>
      {closable && (
        <button
          type="button"
          className="btn btn-circle btn-ghost btn-xs tooltip tooltip-left"
          data-tip="Dismiss"
          aria-label="Dismiss"
          onClick={() => setDismissed(true)}
        >
          <Icon name="x" className="h-4 w-4" />
        </button>
      )}
    </div>
  );
}
