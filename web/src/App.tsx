export function App() {
  return (
    <main className="flex h-screen items-center justify-center bg-neutral-950 text-neutral-100">
      <h1 className="text-xl font-semibold">orvu k8s</h1>
    </main>
  );
}
