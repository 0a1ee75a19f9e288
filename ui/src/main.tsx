import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { App } from './app/App';
import { preloadPageFor } from './app/routes';
import { createQueryClient } from './lib/queryClient';
import { scheduleLoadingScreenRemoval } from './lib/loadingScreen';
import { useConfigStore } from './stores/configStore';
import './styles/index.css';

const queryClient = createQueryClient();
// The page the window opens on is fetched while the start-up gate waits for the database.
preloadPageFor(window.location.pathname, window.location.search, queryClient);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <App />
    </QueryClientProvider>
  </StrictMode>,
);

scheduleLoadingScreenRemoval();
// The AI keys come from their key file; views that use them re-render when they arrive.
void useConfigStore.getState().loadAiKeys();
