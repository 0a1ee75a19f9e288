import { useNavigate } from '../../../lib/router';
import { Icon } from '../../../components/Icon';
import { useOnboardingStore } from '../../../stores/onboardingStore';
import { Card } from './Card';

export function TourCard() {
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
