// The main layout: the side rail, the screen, the notices and the footer with
// the desktop widgets.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { NavLink, Outlet } from 'react-router-dom';
import { z } from 'zod';
import { STUDIO } from '../paths';
import { preventFileDrops } from './drops';
import { Footer } from './footer';
import { ContextMenu } from './marks';
import { Notices } from './notices';
import { api, words } from './runtime';
import { isKnown, rail } from './screens';

export const STORED_RAIL = 'quillaron-studio-rail-collapsed';

const integrations = z.array(z.looseObject({ id: z.string(), installed: z.boolean() }));

function Rail() {
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem(STORED_RAIL) === '1');
  const toggle = () => {
    localStorage.setItem(STORED_RAIL, collapsed ? '0' : '1');
    setCollapsed(!collapsed);
  };
  const wantsAddons = rail.some((g) => g.entries.some((e) => e.addon !== undefined && isKnown(e.path)));
  const installed = useQuery({
    queryKey: [`${STUDIO}/integrations`],
    queryFn: () => api.call(integrations, { path: `${STUDIO}/integrations` }),
    enabled: wantsAddons,
  });
  const shown = (entry: { path: string; addon?: string }) =>
    isKnown(entry.path) && (entry.addon === undefined || (installed.data ?? []).some((i) => i.id === entry.addon && i.installed));
  return (
    <nav className={`qln-rail${collapsed ? ' qln-rail-collapsed' : ''}`} aria-label="rail">
      <button type="button" className="qln-rail-toggle" onClick={toggle} aria-label={collapsed ? words.t('expandRail') : words.t('collapseRail')}>
        {collapsed ? '»' : '«'}
      </button>
      {rail.map(({ group, entries }) => {
        const visible = entries.filter(shown);
        if (visible.length === 0) return null;
        return (
          <div key={group} className="qln-rail-group">
            {!collapsed && <div className="qln-rail-title">{words.t(group)}</div>}
            {visible.map((entry) => (
              <NavLink key={entry.path} to={entry.path} end={entry.path === '/'} className="qln-rail-link" title={words.t(entry.label)}>
                {collapsed ? words.t(entry.label).slice(0, 1) : words.t(entry.label)}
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
