// The main layout: the side rail, the screen, the notices and the footer with
// the desktop widgets.
import { useEffect, useState } from 'react';
import { NavLink, Outlet } from 'react-router-dom';
import { reads } from '../reads';
import { useRead, useT } from '../screens/kit';
import { preventFileDrops } from './drops';
import { Footer } from './footer';
import { ContextMenu } from './marks';
import { Notices } from './notices';
import { isKnown, rail } from './screens';

export const STORED_RAIL = 'quillaron-studio-rail-collapsed';

export function Rail() {
  const t = useT();
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem(STORED_RAIL) === '1');
  const toggle = () => {
    localStorage.setItem(STORED_RAIL, collapsed ? '0' : '1');
    setCollapsed(!collapsed);
  };
  const wantsAddons = rail.some((g) => g.entries.some((e) => e.addon !== undefined && isKnown(e.path)));
  const installed = useRead(wantsAddons ? reads.integrations() : null);
  const shown = (entry: { path: string; addon?: string }) =>
    isKnown(entry.path) && (entry.addon === undefined || (installed.data ?? []).some((i) => i.id === entry.addon && i.installed));
  return (
    <nav className={`qln-rail${collapsed ? ' qln-rail-collapsed' : ''}`} aria-label={t('rail')}>
      <button type="button" className="qln-rail-toggle" onClick={toggle} aria-expanded={!collapsed} aria-label={collapsed ? t('expandRail') : t('collapseRail')}>
        {collapsed ? '»' : '«'}
      </button>
      {rail.map(({ group, entries }) => {
        const visible = entries.filter(shown);
        if (visible.length === 0) return null;
        return (
          <div key={group} className="qln-rail-group">
            {!collapsed && <div className="qln-rail-title">{t(group)}</div>}
            {visible.map((entry) => (
              // Collapsed, the link shows its first letter and is named by its whole label.
              <NavLink key={entry.path} to={entry.path} end={entry.path === '/'} className="qln-rail-link" title={t(entry.label)} aria-label={collapsed ? t(entry.label) : undefined}>
                {collapsed ? <span aria-hidden="true">{t(entry.label).slice(0, 1)}</span> : t(entry.label)}
              </NavLink>
            ))}
          </div>
        );
      })}
    </nav>
  );
}

export function MainLayout() {
  useEffect(() => preventFileDrops(), []);
  return (
    <div className="qln-app">
      <Rail />
      <div className="qln-main">
        <Notices />
        <Outlet />
      </div>
      <Footer />
      <ContextMenu />
    </div>
  );
}
