// The studio web application as the desktop program's main window shows it.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Studio } from './app/frame';
import { createRuntime } from './app/runtime';
import './app/style.css';

void createRuntime(window).then((runtime) => {
  runtime.start();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Studio runtime={runtime} />
    </StrictMode>,
  );
});
