// The main layout: the side rail, the screen, the notices and the footer with
// the desktop widgets.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { NavLink, Outlet } from 'react-router-dom';
import { frameReads as reads, readOptions } from '../frame_reads';
import { useKit, useRead, useT } from '../screens/kit_core';
import { IconButton } from '../ui';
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
  // The studio's name from the session the frame read; this never reads it itself.
  const { api } = useKit();
  const session = useQuery({ ...readOptions(api, reads.session()), enabled: false });
  return (
    <nav className="qln-rail" data-collapsed={collapsed} aria-label={t('rail')}>
      <div className="qln-rail__brand">
        <span className="qln-rail__logo" aria-hidden="true">
          Q
        </span>
        {!collapsed && (
          <span className="qln-rail__names">
            <span className="qln-rail__product">Quillaron Studio</span>
            {session.data && <span className="qln-rail__studio">{session.data.studioName}</span>}
          </span>
        )}
      </div>
      <div className="qln-rail__groups">
        {rail.map(({ group, entries }) => {
          const visible = entries.filter(shown);
          if (visible.length === 0) return null;
          return (
            <div key={group} className="qln-rail__group">
              {/* A group of one screen is named by its link alone. */}
              {!collapsed && visible.length > 1 && <div className="qln-rail__title">{t(group)}</div>}
              {visible.map((entry) => (
                // Collapsed, the link shows its first letter and is named by its whole label.
                <NavLink key={entry.path} to={entry.path} end={entry.path === '/'} className="qln-rail__link" title={t(entry.label)} aria-label={collapsed ? t(entry.label) : undefined}>
                  {collapsed ? <span aria-hidden="true">{t(entry.label).slice(0, 1)}</span> : t(entry.label)}
                </NavLink>
              ))}
            </div>
          );
        })}
      </div>
      <IconButton className="qln-rail__toggle" onClick={toggle} aria-expanded={!collapsed} label={collapsed ? t('expandRail') : t('collapseRail')}>
        {collapsed ? '»' : '«'}
      </IconButton>
    </nav>
  );
}

export function MainLayout() {
  useEffect(() => preventFileDrops(), []);
  return (
    <div className="qln-app">
      <Rail />
      <div className="qln-main">
        <Outlet />
      </div>
      <Notices />
      <Footer />
      <ContextMenu />
    </div>
  );
}
