import { PageHeader } from "../components/Frame";

/** A route that exists without a feature behind it in this build. */
export function InactivePage({ title }: { title: string }) {
  return (
    <div>
      <PageHeader title={title} subtitle="This feature is not available in this build." />
    </div>
  );
}

export function NotFoundPage() {
  return (
    <div className="flex min-h-[60vh] items-center justify-center" data-not-found>
      <div className="flex items-center gap-5">
        <h1 className="text-4xl font-semibold">404</h1>
        <span className="h-12 w-px bg-border" aria-hidden />
        <p className="text-sm">This page could not be found.</p>
      </div>
    </div>
  );
}
