// The file browser: folder listing with uploads, new folders and armed deletes, and the preview
// with text editing, downloads and the sandboxed HTML frame. One write runs at a time; every
// listing and preview read carries a counter and late answers are dropped.
import { ErrorText } from '../ui/kit/ErrorText';
import { EmptyState, LoadingState } from '../ui/kit/states';
import { FilePick } from '../ui/kit/Form';
import { Box, Button, Callout, Card, Checkbox, Code, Flex, IconButton, Skeleton, Spinner, Text, TextArea, TextField } from '@radix-ui/themes';
import { ExternalLink, File as FileIcon, Folder, FolderOpen, FolderPlus, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import './files.css';
import { RUNNER_OFFLINE } from '../rules/files';
import type { FileAdapter } from './adapters';
import {
  checkFolderName, contentType, downloadName, fileKind, isolatedPage, joinPath, lastComponent, parentPath, sizeText, sortEntries,
  visibleEntries, type FileEntry, type PreviewKind,
} from './rules';
import { wrapHtml } from './html_preview';

export const DISCARD = 'Discard unsaved file changes?';
export const DISCARD_AFTER_UPLOAD = 'Discard unsaved file changes after this upload succeeds?';
export const ACCOUNT_CHANGED = 'Account or backend changed. Reopen Files before continuing; copy any unsaved draft first.';

interface Preview {
  path: string;
  name: string;
  kind: PreviewKind;
  /** The file may carry script (SVG, HTML): never a page of the app's origin. */
  active: boolean;
  /** Its content type, decided with its kind. */
  type: string;
  loading: boolean;
  error: string | null;
  /** Object URL of what is shown (the wrapped document for HTML). */
  url: string | null;
  bytes: Uint8Array | null;
  text: string | null;
  draft: string | null;
  /** Started at a typed path, not read: it may be saved unchanged. */
  fresh: boolean;
}

export interface FileBrowserProps {
  adapter: FileAdapter;
  /** The user may change files here. */
  canWrite?: boolean;
  /** Offer the hidden-entry toggle (dot-names hidden while it is off). */
  hiddenToggle?: boolean;
  /** Listing failures of an agent that is not ready show the reason, not the error. */
  agentReady?: boolean;
  /** Agent files are ordered directories first; a workspace keeps the service's file order. */
  sorted?: boolean;
  /** Opening a file elsewhere (the workspace document preview) instead of the built-in preview. */
  onOpenFile?: (entry: FileEntry) => void;
  /** What an empty top folder says in place of the drop-to-upload hint (a workspace's index). */
  emptyTop?: string;
  confirm?: (text: string) => boolean;
}

function saveBlob(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = downloadName(name);
  a.rel = 'noopener';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function FileBrowser({ adapter, canWrite = true, hiddenToggle = false, agentReady = true, sorted = true, onOpenFile, emptyTop,
  confirm = (text) => window.confirm(text) }: FileBrowserProps) {
  const [folder, setFolder] = useState('');
  const [entries, setEntries] = useState<FileEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState<string | null>(null);
  // Dot-names are shown until the user turns the toggle off.
  const [showHidden, setShowHidden] = useState(true);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [writeError, setWriteError] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [folderName, setFolderName] = useState('');
  const [knownPath, setKnownPath] = useState('');
  const listSeq = useRef(0);
  const previewSeq = useRef(0);
  const previewAbort = useRef<AbortController | null>(null);
  const life = useRef(new AbortController());
  const busyRef = useRef(false);
  // The source (account and backend) the browser opened with; writes through any other are refused.
  const openedWith = useRef(adapter);

  useEffect(() => {
    const controller = new AbortController();
    life.current = controller;
    return () => {
      controller.abort();
      previewAbort.current?.abort();
    };
  }, []);
  // The object URL of a preview lives as long as the preview.
  useEffect(() => () => {
    if (preview?.url) URL.revokeObjectURL(preview.url);
  }, [preview?.url]);

  const list = useCallback(async (path: string) => {
    const seq = ++listSeq.current;
    setFolder(path);
    setLoading(true);
    setListError(null);
    setEntries([]);
    try {
      const found = await adapter.list(path, life.current.signal);
      if (seq !== listSeq.current) return;
      setEntries(sorted ? sortEntries(found) : found);
    } catch (error) {
      if (seq !== listSeq.current || life.current.signal.aborted) return;
      setListError(adapter.failureText(error, false));
    } finally {
      if (seq === listSeq.current) setLoading(false);
    }
  }, [adapter, sorted]);
  useEffect(() => {
    void list('');
  }, [list]);

  const dirty = preview !== null && preview.draft !== null && preview.text !== null && preview.draft !== preview.text;
  const leavePreview = (text = DISCARD) => !dirty || confirm(text);

  const open = async (path: string, name: string, fresh = false) => {
    previewAbort.current?.abort();
    const abort = new AbortController();
    previewAbort.current = abort;
    const seq = ++previewSeq.current;
    const { kind, active, type } = fileKind(name, path);
    const base: Preview = { path, name, kind, active, type, loading: !fresh, error: null, url: null, bytes: null, text: fresh ? '' : null, draft: fresh ? '' : null, fresh };
    setPreview(base);
    if (fresh) return;
    const done = (over: Partial<Preview>) => {
      if (seq === previewSeq.current) setPreview({ ...base, loading: false, ...over });
    };
    if (kind === null) return done({});
    try {
      if (kind === 'text' || kind === 'html') {
        if (!adapter.readText) throw new Error('Preview is not available for this file.');
        const text = await adapter.readText(path, abort.signal);
        const url = kind === 'html'
          ? URL.createObjectURL(new Blob([wrapHtml(text)], { type: 'text/html;charset=utf-8' }))
          : URL.createObjectURL(new Blob([text], { type }));
        done({ text, draft: kind === 'text' ? text : null, url });
      } else {
        if (!adapter.readBytes) throw new Error('Preview is not available for this file.');
        const bytes = await adapter.readBytes(path, abort.signal);
        done({ bytes, url: URL.createObjectURL(new Blob([bytes as BlobPart], { type })) });
      }
    } catch (error) {
      if (abort.signal.aborted) return;
      done({ error: adapter.failureText(error, false) });
    }
  };

  const closePreview = () => {
    if (!leavePreview()) return;
    previewAbort.current?.abort();
    previewSeq.current++;
    setPreview(null);
  };

  /** Runs one write at a time; its failure shows under the list. */
  const write = async (label: string, work: () => Promise<void>): Promise<boolean> => {
    if (busyRef.current) return false;
    if (openedWith.current !== adapter) {
      setWriteError(ACCOUNT_CHANGED);
      return false;
    }
    busyRef.current = true;
    setBusy(label);
    setWriteError(null);
    try {
      await work();
      return true;
    } catch (error) {
      setWriteError(adapter.failureText(error, true));
      return false;
    } finally {
      busyRef.current = false;
      setBusy(null);
    }
  };

  const mayWrite = canWrite && !busy;
  const mayUpload = mayWrite && adapter.caps.upload && Boolean(adapter.write) && !loading && listError === null;

  const upload = async (files: File[]) => {
    if (!mayUpload || !files.length) return;
    const into = folder;
    let failed = false;
    await write('upload', async () => {
      for (const file of files) {
        setBusy(`Uploading ${file.name}…`);
        try {
          await adapter.write!(joinPath(into, file.name), file);
        } catch (error) {
          failed = true;
          throw error;
        }
      }
    });
    if (!failed) void list(into);
  };

  const makeFolder = async () => {
    const refusal = checkFolderName(folderName);
    if (refusal) return setWriteError(refusal);
    const into = folder;
    if (await write('folder', () => adapter.mkdir!(joinPath(into, folderName)))) {
      setFolderName('');
      void list(into);
    }
  };

  const remove = async (entry: FileEntry) => {
    const into = folder;
    if (await write('delete', () => adapter.remove!(entry.path, entry.type === 'directory'))) {
      setArmed(null);
      if (preview && (preview.path === entry.path || preview.path.startsWith(`${entry.path}/`))) {
        previewSeq.current++;
        setPreview(null);
      }
      void list(into);
    }
  };

  const save = async () => {
    if (!preview || preview.draft === null) return;
    const { path, draft } = preview;
    if (await write('Saving…', () => adapter.write!(path, new Blob([draft], { type: 'text/plain' })))) {
      setPreview((p) => (p && p.path === path ? { ...p, text: draft, fresh: false } : p));
    }
  };

  const download = async (entry: FileEntry) => {
    try {
      const bytes = await adapter.readBytes!(entry.path, life.current.signal);
      saveBlob(new Blob([bytes as BlobPart], { type: contentType(entry.name, entry.path) }), entry.name);
    } catch (error) {
      setWriteError(adapter.failureText(error, false));
    }
  };

  const openEntry = (entry: FileEntry) => {
    if (entry.type === 'directory') return void list(entry.path);
    if (onOpenFile) return onOpenFile(entry);
    if (!leavePreview()) return;
    void open(entry.path, entry.name);
  };

  const openKnownPath = () => {
    const path = knownPath.trim().replace(/^\/+/, '');
    if (!path || !leavePreview()) return;
    void open(path, lastComponent(path));
  };
  const newFileAtPath = () => {
    const path = knownPath.trim().replace(/^\/+/, '');
    if (!path || !leavePreview()) return;
    void open(path, lastComponent(path), true);
  };
  const uploadToPath = async (file: File | undefined) => {
    const path = knownPath.trim().replace(/^\/+/, '');
    if (!file || !path || !canWrite || !adapter.write) return;
    const discard = dirty && confirm(DISCARD_AFTER_UPLOAD);
    if (dirty && !discard) return;
    if (await write(`Uploading ${file.name}…`, () => adapter.write!(path, file)) && discard) {
      previewSeq.current++;
      setPreview(null);
    }
  };

  const shown = visibleEntries(entries, showHidden);
  const canDelete = (e: FileEntry) => canWrite && adapter.caps.delete && Boolean(adapter.remove) && (e.type === 'file' || adapter.caps.recursiveDelete);
  const canDownload = adapter.caps.download && Boolean(adapter.readBytes);
  const pathField = listError !== null && adapter.caps.knownPath;
  const openInWindow = () => {
    if (!preview?.url) return;
    // A document that may carry script opens only inside a sandboxed frame (an opaque origin); the
    // window's own page holds nothing of the file's and runs no script.
    const url = preview.active
      ? URL.createObjectURL(new Blob([isolatedPage(preview.url, preview.name)], { type: 'text/html;charset=utf-8' }))
      : preview.url;
    window.open(url, '_blank', 'noopener,noreferrer');
  };

  return (
    <section className="file-browser" data-testid="file-browser" data-folder={folder}
      onDragOver={(ev) => ev.preventDefault()}
      onDrop={(ev) => {
        ev.preventDefault();
        void upload([...(ev.dataTransfer?.files ?? [])]);
      }}>
      <Flex className="file-toolbar" align="center" gap="2" wrap="wrap" mb="2">
        <Code variant="ghost" color="gray" className="file-folder" data-testid="file-folder">/{folder}</Code>
        <span style={{ flex: 1 }} />
        {hiddenToggle && (
          <Text as="label" size="2"><Flex gap="2" align="center"><Checkbox checked={showHidden} onCheckedChange={(c) => setShowHidden(c === true)} /> Show hidden files</Flex></Text>
        )}
        {canWrite && adapter.caps.upload && (
          <FilePick label="Upload files" multiple disabled={!mayUpload}
            onChange={(ev) => {
              const files = [...(ev.target.files ?? [])];
              ev.target.value = '';
              void upload(files);
            }} />
        )}
      </Flex>
      {canWrite && adapter.caps.newFolder && adapter.mkdir && (
        <Flex gap="2" align="center" mb="2" className="file-new-folder">
          <TextField.Root aria-label="Folder name" value={folderName} onChange={(ev) => setFolderName(ev.target.value)} placeholder="Folder name" style={{ flex: 1, minWidth: 0 }} />
          <Button variant="soft" disabled={!mayWrite || listError !== null || loading} onClick={() => void makeFolder()}><FolderPlus size={15} aria-hidden="true" />New folder</Button>
        </Flex>
      )}
      {busy && <Flex align="center" gap="2" my="1"><Spinner size="1" /><Text size="2" color="gray" data-testid="file-progress">{busy}</Text></Flex>}
      {writeError && <ErrorText role="alert" data-testid="file-error" text={writeError} />}
      {loading && <LoadingState rows={4} label="Loading files…" />}
      {listError !== null && (
        !agentReady
          ? <Text as="p" size="2" color="gray" data-testid="file-list-error">{listError === RUNNER_OFFLINE ? RUNNER_OFFLINE : 'Files will be available once the agent is ready.'}</Text>
          : listError === RUNNER_OFFLINE
            ? <Text as="p" size="2" color="gray" data-testid="file-list-error">{RUNNER_OFFLINE}</Text>
            : (
              <Callout.Root color="red" size="1" data-testid="file-list-error">
                <Flex direction="column" gap="1" minWidth="0">
                  <Text as="p" size="2" weight="medium">Could not load this folder.</Text>
                  <ErrorText text={listError} />
                </Flex>
              </Callout.Root>
            )
      )}
      {pathField && agentReady && listError !== RUNNER_OFFLINE && (
        <Flex className="known-path" gap="2" wrap="wrap" align="center" my="2">
          <TextField.Root aria-label="File path" placeholder="path/to/file.txt" value={knownPath} onChange={(ev) => setKnownPath(ev.target.value)} style={{ flex: '1 1 200px', minWidth: 0 }} />
          <Button disabled={!knownPath.trim()} onClick={openKnownPath}>Open file</Button>
          {canWrite && adapter.write && <Button variant="soft" disabled={!knownPath.trim() || Boolean(busy)} onClick={newFileAtPath}>New file</Button>}
          {canWrite && adapter.write && (
            <FilePick label="Upload to path" disabled={!knownPath.trim() || Boolean(busy)}
              onChange={(ev) => {
                const file = ev.target.files?.[0];
                ev.target.value = '';
                void uploadToPath(file);
              }} />
          )}
        </Flex>
      )}
      {!loading && listError === null && (
        <ul className="file-list kit-rows" data-testid="file-list">
          {folder && (
            <li><Button variant="ghost" color="gray" className="file-name" onClick={() => void list(parentPath(folder))}><FolderOpen size={15} aria-hidden="true" />..</Button></li>
          )}
          {shown.map((entry) => {
            const isArmed = armed === entry.path;
            const noun = entry.type === 'directory' ? 'folder' : 'file';
            return (
              <li key={entry.path} data-path={entry.path} data-type={entry.type} onMouseLeave={() => isArmed && setArmed(null)}>
                <Button variant="ghost" color="gray" className="file-name" onClick={() => openEntry(entry)}>
                  {entry.type === 'directory' ? <Folder size={15} aria-hidden="true" /> : <FileIcon size={15} aria-hidden="true" />}
                  {entry.type === 'directory' ? `${entry.name}/` : entry.name}
                </Button>
                {entry.type === 'file' && <span className="hint size">{sizeText(entry.size)}</span>}
                {entry.type === 'file' && entry.summary && <div className="hint summary">{entry.summary}</div>}
                {entry.type === 'file' && canDownload && (
                  <Button size="1" variant="ghost" aria-label={`Download ${entry.name}`} onClick={() => void download(entry)}>Download</Button>
                )}
                {canDelete(entry) && (isArmed
                  ? <Button size="1" color="red" disabled={Boolean(busy)} onClick={() => void remove(entry)}>{`Delete ${noun}?`}</Button>
                  : <IconButton size="1" variant="ghost" color="gray" aria-label={`Delete ${noun}`} disabled={Boolean(busy)} onClick={() => setArmed(entry.path)}><Trash2 size={14} aria-hidden="true" /></IconButton>)}
              </li>
            );
          })}
        </ul>
      )}
      {!loading && listError === null && shown.length === 0 && (
        <EmptyState title={folder ? 'Empty folder. Drop files to upload here.' : emptyTop ?? 'No files here. Drop files to upload.'} icon={<Folder size={22} />} />
      )}
      {preview && (
        <Card size="2" className="file-preview" data-testid="file-preview" data-path={preview.path} mt="3">
          <Flex className="file-preview-header" align="center" gap="2" mb="2">
            <Text size="2" weight="bold" className="file-preview-name">{preview.name}</Text>
            <span style={{ flex: 1 }} />
            {preview.url && preview.kind !== null && !(preview.active && preview.kind === 'image') && (
              <Button size="1" variant="ghost" onClick={openInWindow}>Open in window <ExternalLink size={13} aria-hidden="true" /></Button>
            )}
            {!preview.loading && !preview.error && (preview.bytes || preview.text !== null) && (
              <Button size="1" variant="ghost" onClick={() => saveBlob(
                new Blob([(preview.bytes ?? preview.draft ?? preview.text ?? '') as BlobPart], { type: preview.type }), preview.name)}>Download</Button>
            )}
            <IconButton size="1" variant="ghost" color="gray" aria-label="Close file preview" onClick={closePreview}><X size={16} aria-hidden="true" /></IconButton>
          </Flex>
          {preview.loading && <Box role="status" aria-label="Loading…"><Skeleton height="120px" /></Box>}
          {preview.error && <ErrorText role="alert" text={preview.error} />}
          {preview.kind === 'html' && preview.url && (
            <iframe title={`Preview of ${preview.name}`} sandbox="" referrerPolicy="no-referrer" src={preview.url} data-testid="html-frame" />
          )}
          {preview.kind === 'image' && preview.url && <img src={preview.url} alt={preview.name} />}
          {preview.kind === 'pdf' && preview.url && <iframe title={`Preview of ${preview.name}`} src={preview.url} />}
          {preview.kind === null && !preview.loading && !preview.error && preview.text === null && <Text as="p" size="2" color="gray">No preview for this file type.</Text>}
          {(preview.kind === 'text' || (preview.kind === null && preview.draft !== null)) && preview.draft !== null && (
            <>
              <TextArea aria-label="File text" className="mono" value={preview.draft} readOnly={!canWrite || !adapter.caps.edit}
                onChange={(ev) => setPreview({ ...preview, draft: ev.target.value })} />
              {canWrite && adapter.caps.edit && adapter.write && (
                <Flex gap="2" mt="2">
                  <Button disabled={(!dirty && !preview.fresh) || Boolean(busy)} onClick={() => void save()}>{busy === 'Saving…' ? 'Saving…' : 'Save'}</Button>
                  <Button variant="soft" color="gray" disabled={!dirty} onClick={() => setPreview({ ...preview, draft: preview.text })}>Cancel edit</Button>
                </Flex>
              )}
            </>
          )}
        </Card>
      )}
    </section>
  );
}
