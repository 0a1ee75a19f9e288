import { useRef } from 'react';
import { ModalDialog } from '../../../components/ModalDialog';
import type { ProcessingMode } from '../model/bulk';

export function ProcessingModeModal({
  n,
  withKey,
  onChoose,
  onCancel,
}: {
  n: number;
  withKey: boolean;
  onChoose: (m: ProcessingMode) => void;
  onCancel: () => void;
}) {
  // A choice starts a long run (with AI costs): the dialog opens on Cancel.
  const cancelRef = useRef<HTMLButtonElement>(null);
  const choice = (mode: ProcessingMode, heading: string, text: string, points: string[]) => (
    <button type="button" className="card border border-base-300 p-4 text-left hover:border-primary" onClick={() => onChoose(mode)}>
      <h4 className="font-bold">{heading}</h4>
      <p className="my-2 text-sm opacity-80">{text}</p>
      <ul className="space-y-1 text-sm">
        {points.map((p) => (
          <li key={p} className={p.startsWith('⚠') ? 'text-warning' : 'text-success'}>
            {p}
          </li>
        ))}
      </ul>
    </button>
  );
  return (
    <ModalDialog title="Choose Processing Mode" onCancel={onCancel} initialFocus={cancelRef} boxClassName="max-w-2xl">
      <p className="py-3">
        You are about to process {n} session{n === 1 ? '' : 's'}. Choose how you want to process them:
      </p>
      <div className="grid gap-3 md:grid-cols-2">
        {choice('core', 'Core Metrics Only', 'Quickly calculate performance, usage, quality, and engagement metrics for all sessions.', [
          '✓ Fast processing (no delays)',
          '✓ No AI API costs',
          '✓ Re-processes ALL sessions',
          '✓ Updates metrics immediately',
        ])}
        {choice(
          'full',
          'Full Processing (Core + AI)',
          'Calculate core metrics plus AI-generated summaries, quality assessments, and phase analysis.',
          withKey
            ? [
                '✓ Complete session analysis',
                '✓ AI summaries and insights',
                '✓ Only processes unfinished sessions',
                '⚠ Slower (2s delay between requests)',
                '⚠ Uses AI API credits',
              ]
            : ['✓ Only processes unfinished sessions', '⚠ No AI key is set: only the core metrics are calculated'],
        )}
      </div>
      <div className="modal-action">
        <button ref={cancelRef} type="button" className="btn btn-sm" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </ModalDialog>
  );
}
