// Error boundaries: a throw while a screen renders is caught here, so the
// page never goes blank. The boundary shows what failed and "Reload", which
// reads every answer again and shows the screen afresh; around one screen the
// rail and the footer stay as they are.
import { Component, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useLocation } from 'react-router-dom';
import { useT } from '../screens/kit_core';
import { Button } from '../ui';

type Props = { children: ReactNode; fallback: (error: unknown, reload: () => void) => ReactNode; resetKey?: string; onReload?: () => void };

export class Boundary extends Component<Props, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  componentDidUpdate(previous: Props) {
    // Another screen, or another element of the same screen: try again.
    if (this.state.failed && previous.resetKey !== this.props.resetKey) this.setState({ error: null, failed: false });
  }

  reload = () => {
    this.props.onReload?.();
    this.setState({ error: null, failed: false });
  };

  render() {
    return this.state.failed ? this.props.fallback(this.state.error, this.reload) : this.props.children;
  }
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function Failed({ error, reload, title }: { error: unknown; reload: () => void; title: 'screenFailed' | 'frameFailed' }) {
  const t = useT();
  return (
    <section role="alert" className="qln-card qln-failed">
      <h1 className="qln-card__title">{t(title)}</h1>
      <p className="qln-failed__what">{t('whatFailed', { message: messageOf(error) })}</p>
      <div>
        <Button variant="primary" onClick={reload}>
          {t('reload')}
        </Button>
      </div>
    </section>
  );
}

// Around one screen: a new address tries the screen again.
export function ScreenBoundary({ children }: { children: ReactNode }) {
  const location = useLocation();
  const queries = useQueryClient();
  return (
    <Boundary
      resetKey={`${location.pathname}${location.search}`}
      onReload={() => void queries.invalidateQueries()}
      fallback={(error, reload) => <Failed error={error} reload={reload} title="screenFailed" />}
    >
      {children}
    </Boundary>
  );
}

// Around the routes: when the layout itself fails.
export function FrameBoundary({ children }: { children: ReactNode }) {
  const queries = useQueryClient();
  return (
    <Boundary onReload={() => void queries.invalidateQueries()} fallback={(error, reload) => <Failed error={error} reload={reload} title="frameFailed" />}>
      {children}
    </Boundary>
  );
}
