import { useNavigate } from '../../../lib/router';
import { Icon } from '../../../components/Icon';
import { PageHeader } from '../../../components/PageHeader';
import { AboutCard } from './AboutCard';
import { AccountCard } from './AccountCard';
import { AiCard } from './AiCard';
import { MetricsCard } from './MetricsCard';
import { TourCard } from './TourCard';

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
