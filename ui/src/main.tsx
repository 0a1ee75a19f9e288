// First: React's scheduler looks for setImmediate as it loads.
import './lib/schedulerTasks';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { App } from './app/App';
import { firstDrawReady } from './app/firstDraw';
import { preloadPageFor } from './app/routes';
import { createQueryClient } from './lib/queryClient';
import { scheduleLoadingScreenRemoval } from './lib/loadingScreen';
import { startDatabaseLoad } from './lib/database';
import { startStoreNoticeRead } from './lib/storeNotice';
import { authConfigQuery } from './features/settings/api/auth';
import { useConfigStore } from './stores/configStore';
import './styles/index.css';

const queryClient = createQueryClient();
// What the start-up gate waits for is asked for before the first draw, so
// the gate may pass on it.
const gateInputs = Promise.all([startDatabaseLoad(), startStoreNoticeRead(), queryClient.prefetchQuery(authConfigQuery())]);
// The page the window opens on is fetched while the start-up gate waits for
// the database. Its first read is asked for before the first draw: once the
// frame draws, the module that asks would wait for the main thread. A page
// that reads ahead draws with the frame once its code and rows are in.
const opening = preloadPageFor(window.location.pathname, window.location.search, queryClient);

const root = createRoot(document.getElementById('root')!);
const draw = () =>
  root.render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <App />
      </QueryClientProvider>
    </StrictMode>,
  );
// The first render passes the gate when its answers, and the opened page's rows, are in by then.
firstDrawReady(opening.code, Promise.all([gateInputs, opening.read]), 400).then(draw, draw);

scheduleLoadingScreenRemoval();
// The AI keys come from their key file; views that use them re-render when they arrive.
void useConfigStore.getState().loadAiKeys();
