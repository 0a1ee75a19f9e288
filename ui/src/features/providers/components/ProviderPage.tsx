import { useEffect, useState } from 'react';
import { Navigate, useParams, useSearchParams } from '../../../lib/router';
import { ProviderLogPanel } from '../../../components/ProviderLogPanel';
import { catalogueEntry, type ProviderEntry } from '../model/catalogue';
import { ProviderSettingsCard } from './ProviderSettingsCard';

export function ProviderPage() {
  const { providerId } = useParams();
  const entry = catalogueEntry(providerId);
  if (!entry) return <Navigate to="/overview" replace />;
  return <ProviderPageFor key={entry.id} entry={entry} />;
}

function ProviderPageFor({ entry }: { entry: ProviderEntry }) {
  const [params] = useSearchParams();
  const [view, setView] = useState<'settings' | 'logs'>(params.get('showLogs') === 'true' ? 'logs' : 'settings');
  useEffect(() => {
    if (params.get('showLogs') === 'true') setView('logs');
  }, [params]);

  if (view === 'logs')
    return (
      <div className="-m-6 h-[calc(100vh-60px)]">
        <ProviderLogPanel provider={entry.id} providerName={entry.name} fullHeight showBackButton onBack={() => setView('settings')} />
      </div>
    );
  return <ProviderSettingsCard entry={entry} onShowLogs={() => setView('logs')} />;
}
