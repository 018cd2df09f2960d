// The studio web application as the desktop program's main window shows it.
import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Frame } from './app/frame';
import { api, desktop, queries, words } from './app/runtime';
import './app/style.css';
import { KitProvider } from './screens/kit';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queries}>
      <KitProvider kit={{ api, desktop, locale: words.locale }}>
        <Frame />
      </KitProvider>
    </QueryClientProvider>
  </StrictMode>,
);
