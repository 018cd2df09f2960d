// The tabs of a gallery beside its photos and trash: Publications, Feedback,
// Settings (what recipients may do, and the settings of the gallery), and its
// videos, whose bytes go straight to the video service's upload host.
import { useState } from 'react';
import { Link } from 'react-router-dom';
import { contracts, type Gallery } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { Badge, Card, Empty, ListRow, Notice } from '../ui';
import { FileField, Select, Switch } from '../controls';
import { dateOf, ErrorNotice, Loaded, More, sendWrite, useGate, useKit, usePaged, useT, useWrite, type Kit } from './kit';
import { Feedback } from './library_sections';
import { ScopeSettings } from './settings_form';
import { PublicationStatus } from './status';

export const galleryTabs = ['publications', 'feedback', 'settings'] as const;
export type GalleryTab = (typeof galleryTabs)[number];

export function GalleryTabView({ gallery, tab }: { gallery: Gallery; tab: GalleryTab }) {
  switch (tab) {
    case 'publications':
      return <GalleryPublications gallery={gallery} />;
    case 'feedback':
      return <Feedback libraryId={gallery.libraryId} albumId={gallery.albumId} galleryId={gallery.id} />;
    case 'settings':
      return (
        <div className="qln-stack">
          <GalleryAccess gallery={gallery} />
          <Videos gallery={gallery} />
          <ScopeSettings libraryId={gallery.libraryId} albumId={gallery.albumId} galleryId={gallery.id} />
        </div>
      );
  }
}

function GalleryPublications({ gallery }: { gallery: Gallery }) {
  const t = useT();
  const { locale } = useKit();
  const list = usePaged(reads.publications());
  return (
    <Loaded read={list.first}>
      {() => {
        const own = list.items.filter((p) => p.galleryId === gallery.id);
        return (
          <>
            {own.length === 0 ? (
              <Empty title={t('notPublished')} />
            ) : (
              <Card>
                <ul className="qln-list">
                  {own.map((p) => (
                    <ListRow
                      key={p.id}
                      data-status={p.status}
                      title={<Link to={`/publications/${p.id}`}>{dateOf(p.createdAt, locale)}</Link>}
                      meta={t('photoCount', { count: p.mediaCount })}
                      badges={
                        <>
                          <PublicationStatus word={p.status} />
                          {p.isCurrent && <Badge tone="info">{t('whatRecipientsSee')}</Badge>}
                        </>
                      }
                    />
                  ))}
                </ul>
              </Card>
            )}
            <More paged={list} />
          </>
        );
      }}
    </Loaded>
  );
}

// Who sees the gallery and whether they may download: edits the composer takes offline.
function GalleryAccess({ gallery }: { gallery: Gallery }) {
  const t = useT();
  const edit = useWrite(contracts.gallery);
  const path = paths.gallery(gallery.libraryId, gallery.albumId, gallery.id);
  const touches = [paths.galleries(gallery.libraryId, gallery.albumId), path];
  const change = (changes: Record<string, unknown>) =>
    edit.mutate({ method: 'PATCH', path, body: { expectedRevision: gallery.revision, ...changes }, touches });
  return (
    <Card title={t('whoSees')}>
      <div className="qln-form__fields">
        <Select label={t('visibility')} value={gallery.visibility} onChange={(e) => change({ visibility: e.target.value })}>
          <option value="private">{t('visibilityPrivate')}</option>
          <option value="public">{t('visibilityPublic')}</option>
        </Select>
      </div>
      <Switch label={t('downloadsAllowed')} checked={gallery.downloadsEnabled} onChange={(e) => change({ downloadsEnabled: e.target.checked })} />
      <ErrorNotice error={edit.error} />
    </Card>
  );
}

export type VideoPut = (url: string, init: RequestInit) => Promise<Response>;

// A video: declared with the service, its file sent as it is (never read whole
// into memory) to the upload address the service gave, then reported done or failed.
export async function uploadVideo(kit: Kit, gallery: Pick<Gallery, 'libraryId' | 'albumId' | 'id'>, file: File, put: VideoPut = fetch) {
  const { libraryId: l, albumId: a, id: g } = gallery;
  const video = await sendWrite(kit, contracts.video, {
    method: 'POST',
    path: api.videos(l, a, g),
    body: { fileName: file.name, sizeBytes: file.size, contentType: file.type },
    touches: [],
  });
  if (!video.uploadUrl) throw new Error('no upload address');
  let sent = false;
  try {
    sent = (await put(video.uploadUrl, { method: 'PUT', body: file, headers: { 'content-type': file.type } })).ok;
  } catch {
    sent = false;
  }
  return sendWrite(kit, contracts.video, {
    method: 'POST',
    path: api.videoStatus(l, a, g, video.id),
    body: { status: sent ? 'uploaded' : 'failed' },
    touches: [],
  });
}

function Videos({ gallery }: { gallery: Gallery }) {
  const t = useT();
  const kit = useKit();
  const allowed = useGate(paths.gallery(gallery.libraryId, gallery.albumId, gallery.id))('POST', api.videos(gallery.libraryId, gallery.albumId, gallery.id));
  const [state, setState] = useState<{ busy: boolean; error: unknown; done: string | null }>({ busy: false, error: null, done: null });
  return (
    <Card title={t('videos')}>
      <div className="qln-form__fields">
        <FileField
          label={t('videoFile')}
          accept="video/*"
          {...(state.busy ? { disabled: true } : allowed)}
          onChange={async (event) => {
            const file = event.target.files?.[0];
            if (!file) return;
            setState({ busy: true, error: null, done: null });
            try {
              const video = await uploadVideo(kit, gallery, file);
              setState({ busy: false, error: null, done: video.status });
            } catch (error) {
              setState({ busy: false, error, done: null });
            }
          }}
        />
      </div>
      {state.done && (
        <Notice tone={state.done === 'ready' ? 'info' : 'error'} data-video={state.done}>
          {state.done === 'ready' ? t('videoAdded') : t('videoNotSent')}
        </Notice>
      )}
      <ErrorNotice error={state.error} />
    </Card>
  );
}
